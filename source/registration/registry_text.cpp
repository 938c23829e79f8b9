/*
 * Reads the text values of uninstall entries into fixed 512-byte buffers and finds the product
 * codes and product folders they name. read_text_value underlies most reads and reports whether
 * each text ended in a NUL; folder_text_of and value_names_code go on only when it did.
 * find_entry_folder takes an entry's "UninstallString" and keeps only the code that ends its
 * folder text. It builds that code's folder under install_info_root() and checks what stands there
 * on disc. Each reader opens the entry's key for itself, except read_open_uninstall_entry, which
 * reads from a key the caller holds.
 */
#include "registration/registration.h"

#include "misc/misc.h"

#include <cstring>

using namespace platform;

int format_uninstall_entry(char (&path)[TEXT_BUFFER_SIZE], const char* product_code)
{
    return format_text(path, sizeof path, UNINSTALL_KEY_FORMAT, product_code);
}

LONG read_text_value(HKEY key, const char* name, char (&text)[TEXT_BUFFER_SIZE], bool* terminated,
                     DWORD* type_out)
{
    DWORD size = sizeof text;
    DWORD type = REG_NONE;
    const LONG result = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    *terminated = false;
    if (type_out != nullptr) {
        *type_out = type;
    }
    if (result != ERROR_SUCCESS) {
        text[0] = '\0';
        return result;
    }
    // On success the reported size should already fit; clamping keeps the NUL search below inside
    // the buffer.
    if (size > sizeof text) {
        size = sizeof text;
    }
    // Three cases: a NUL within the data ends the text; data shorter than the buffer gets one
    // added; a full 512 bytes without one is cut to 511 characters and stays unterminated.
    if (std::memchr(text, '\0', size) != nullptr) {
        *terminated = true;
    } else if (size < sizeof text) {
        text[size] = '\0';
        *terminated = true;
    } else {
        text[sizeof text - 1] = '\0';
    }
    return result;
}

char* find_product_code(char* text)
{
    char* brace = std::strchr(text, '{');
    // Example: "{AB}" leaves only 4 characters from the brace, fewer than 38, so no code is found
    // and a later overwrite cannot run past the text.
    if (brace == nullptr || std::strlen(brace) < PRODUCT_CODE_LENGTH) {
        return nullptr;
    }
    return brace;
}

char* find_product_code_of(char* text, const char* code, const char* other_code)
{
    char* brace = find_product_code(text);
    if (brace == nullptr) {
        return nullptr;
    }
    // The text ends briefly at 38 characters so the comparison covers the code alone; text must
    // therefore be writable. brace[38] is at most the string's own NUL, since at least 38
    // characters follow the brace.
    const char saved = brace[PRODUCT_CODE_LENGTH];
    brace[PRODUCT_CODE_LENGTH] = '\0';
    const bool named = compare_ignoring_case(brace, code) == 0 ||
                       (other_code != nullptr && compare_ignoring_case(brace, other_code) == 0);
    brace[PRODUCT_CODE_LENGTH] = saved;
    return named ? brace : nullptr;
}

void overwrite_product_code(char* position, const char* product_code)
{
    // No NUL is written, so whatever followed the old code stays in place.
    std::memcpy(position, product_code, PRODUCT_CODE_LENGTH);
}

int uninstall_entry_exists(const char* product_code)
{
    char path[TEXT_BUFFER_SIZE];
    if (!format_uninstall_entry(path, product_code)) {
        return 0;
    }
    key_owner key;
    return RegOpenKeyA(HKEY_LOCAL_MACHINE, path, key.receive()) == ERROR_SUCCESS ? 1 : 0;
}

namespace
{

// The last error is taken at once: a later call may change it.
void read_entry_text(HKEY key, const char* name, entry_text* value)
{
    value->result = read_text_value(key, name, value->text, &value->terminated, &value->type);
    // Success records 0, so a stale error never shows beside a good read.
    value->last_error = value->result == ERROR_SUCCESS ? 0 : GetLastError();
}

} // namespace

void read_open_uninstall_entry(HKEY key, const char* product_code, uninstall_entry* entry)
{
    entry->code = product_code;
    read_entry_text(key, "UninstallString", &entry->uninstall_string);
    read_entry_text(key, "LogFile", &entry->log_file);
}

bool read_uninstall_entry(const char* product_code, uninstall_entry* entry)
{
    char path[TEXT_BUFFER_SIZE];
    key_owner key;
    if (!format_uninstall_entry(path, product_code) ||
        RegOpenKeyA(HKEY_LOCAL_MACHINE, path, key.receive()) != ERROR_SUCCESS) {
        return false;
    }
    read_open_uninstall_entry(key.get(), product_code, entry);
    return true;
}

// The one rule for the product folder in "UninstallString": from the
// character after its first double quote up to and including the first
// "}" after it.
bool folder_text_of(const uninstall_entry& entry, char (&folder)[TEXT_BUFFER_SIZE])
{
    const entry_text& value = entry.uninstall_string;
    const char* quote =
        value.result == ERROR_SUCCESS && value.terminated ? std::strchr(value.text, '"') : nullptr;
    const char* brace = quote != nullptr ? std::strchr(quote + 1, '}') : nullptr;
    if (brace == nullptr) {
        folder[0] = '\0';
        return false;
    }
    // Example: from "C:\A\{X}\setup.exe" in quotes, the quote is at 0 and "}" at 8, so 8
    // characters, "C:\A\{X}", are copied. The text is terminated within 512 bytes, so length stays
    // below the buffer.
    const std::size_t length = static_cast<std::size_t>(brace - quote);
    std::memcpy(folder, quote + 1, length);
    folder[length] = '\0';
    return true;
}

namespace
{

bool not_found(DWORD error)
{
    return error == static_cast<DWORD>(ERROR_FILE_NOT_FOUND) ||
           error == static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
}

// The product folder at its place, looked at as it stands: a link or
// junction there is never moved, written or started from, so it counts as
// a folder whose state cannot be told.
folder_state product_folder_state(const char* path, DWORD* error)
{
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = GetLastError();
        // Only "not found" errors count as absent; any other failure, such as access denied,
        // leaves the state unknown.
        return not_found(*error) ? folder_state::absent : folder_state::unknown;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        *error = static_cast<DWORD>(ERROR_ACCESS_DENIED);
        return folder_state::unknown;
    }
    // A file, not a folder, at the place counts as absent.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? folder_state::present : folder_state::absent;
}

// The place of the folder whose text ends with a product code:
// install_info_root() and that code.
bool known_place(const char (&text)[TEXT_BUFFER_SIZE], char (&place)[TEXT_BUFFER_SIZE])
{
    const std::size_t length = std::strlen(text);
    // Only a code ending the text counts; only its last 38 characters are used, whatever path
    // precedes them.
    if (length < PRODUCT_CODE_LENGTH || text[length - PRODUCT_CODE_LENGTH] != '{') {
        return false;
    }
    return format_product_folder(place, sizeof place, text + length - PRODUCT_CODE_LENGTH) != 0;
}

} // namespace

// The entry's text only tells which product code its folder has: the
// folder acted on is always that code's under install_info_root(), never
// a place the text (expanded from an environment that the user may set, or
// relative to the current folder) leads to.
folder_state find_entry_folder(const uninstall_entry& entry, char (&folder)[TEXT_BUFFER_SIZE], DWORD* error)
{
    *error = 0;
    char text[TEXT_BUFFER_SIZE];
    folder[0] = '\0';
    if (!folder_text_of(entry, text)) {
        return folder_state::absent;
    }
    char expanded[TEXT_BUFFER_SIZE];
    // Without a "%" the text is used as read; copying the whole buffer also carries its NUL.
    std::memcpy(expanded, text, sizeof expanded);
    if (std::strchr(text, '%') != nullptr) {
        const DWORD needed = ExpandEnvironmentStringsA(text, expanded, sizeof expanded);
        // The returned count includes the NUL, so a count above 512 means the expansion did not
        // fit. On failure folder holds the unexpanded text so the warning can name it.
        if (needed == 0 || needed > sizeof expanded) {
            *error = needed == 0 ? GetLastError() : static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER);
            std::memcpy(folder, text, sizeof folder);
            return folder_state::unknown;
        }
        expanded[sizeof expanded - 1] = '\0';
    }
    if (!known_place(expanded, folder)) {
        folder[0] = '\0';
        return folder_state::absent;
    }
    return product_folder_state(folder, error);
}

folder_state find_entry_folder(const char* product_code, char (&folder)[TEXT_BUFFER_SIZE], DWORD* error)
{
    uninstall_entry entry;
    if (!read_uninstall_entry(product_code, &entry)) {
        *error = 0;
        folder[0] = '\0';
        return folder_state::absent;
    }
    return find_entry_folder(entry, folder, error);
}

bool read_entry_folder(const char* product_code, char (&folder)[TEXT_BUFFER_SIZE])
{
    // True also when the state is absent but the place could be formed: folder then names where
    // the folder belongs, not one that exists.
    DWORD error = 0;
    return find_entry_folder(product_code, folder, &error) != folder_state::unknown && folder[0] != '\0';
}

bool read_display_name(const char* product_code, char (&name)[DISPLAY_NAME_BUFFER_SIZE])
{
    char path[TEXT_BUFFER_SIZE];
    key_owner key;
    name[0] = '\0';
    if (!format_uninstall_entry(path, product_code) ||
        RegOpenKeyA(HKEY_LOCAL_MACHINE, path, key.receive()) != ERROR_SUCCESS) {
        return false;
    }
    char value[DISPLAY_NAME_BUFFER_SIZE];
    DWORD size = sizeof value;
    const LONG result =
        RegQueryValueExA(key.get(), "DisplayName", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    key.close();
    // Rejects an empty or unterminated name. A name longer than 63 characters fails the read
    // itself, so it is never cut short.
    if (result != ERROR_SUCCESS || size == 0 || size > sizeof value ||
        std::memchr(value, '\0', size) == nullptr || value[0] == '\0') {
        return false;
    }
    std::memcpy(name, value, sizeof name);
    return true;
}

bool value_names_code(const char* entry_code, const char* value_name, const char* code)
{
    char path[TEXT_BUFFER_SIZE];
    key_owner key;
    if (!format_uninstall_entry(path, entry_code) ||
        RegOpenKeyA(HKEY_LOCAL_MACHINE, path, key.receive()) != ERROR_SUCCESS) {
        return false;
    }
    char text[TEXT_BUFFER_SIZE];
    bool terminated = false;
    const LONG result = read_text_value(key.get(), value_name, text, &terminated);
    // Passing null as other_code means only code itself matches.
    return result == ERROR_SUCCESS && terminated && find_product_code_of(text, code, nullptr) != nullptr;
}
