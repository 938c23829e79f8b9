// The simulated file system: drives with case-insensitive folder trees,
// shell file operations, the C runtime's read streams, shortcut files,
// version resources and the shell's special folders.
#include "sim/machine.h"
#include "sim/sim.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace platform::sim::detail
{

namespace
{

// attributes_of reports the archive bit for every file outside a CD-ROM drive; files on a CD-ROM
// get FILE_ATTRIBUTE_READONLY instead.
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr LONG ERROR_DEST_IS_SUBTREE = 0x76; // the shell's DE_DESTSUBTREE
// create_directory tests the raw ANSI length against this bound before parsing, so a 248-character
// path fails with ERROR_FILENAME_EXCED_RANGE even though it is under MAX_PATH.
constexpr std::size_t MAX_DIRECTORY_PATH = 248;

// Each node takes the next value of the machine's serial counter. The serial, not the name or
// address, identifies a file for held_as_image and the running image, and it stays with the node
// through renames and moves.
std::unique_ptr<file_node> new_node(const std::string& name, bool directory)
{
    auto node = std::make_unique<file_node>();
    node->serial = state().next_file_serial++;
    node->name = name;
    node->directory = directory;
    return node;
}

// Rejects control characters below 0x20 and any of < > : " |. "*" and "?" pass only when wildcards
// is set, which parse_utf8_path allows for the last name alone.
bool has_invalid_character(const std::string& name, bool wildcards)
{
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        bool wildcard = c == '*' || c == '?';
        if (u < 0x20 || std::strchr("<>:\"|", c) || (wildcard && !wildcards))
            return true;
    }
    return false;
}

bool has_wildcard(const std::string& name)
{
    return name.find_first_of("*?") != std::string::npos;
}

// Windows drops trailing dots and spaces from every name of a path.
std::string trimmed_name(const std::string& name)
{
    // Example: "name. ." keeps "name"; a name made only of dots and spaces, such as "...", becomes
    // empty.
    std::size_t end = name.find_last_not_of(". ");
    return end == std::string::npos ? std::string() : name.substr(0, end + 1);
}

// Splits text on backslashes and appends each name to names. "." and empty pieces are dropped,
// ".." removes the last name collected so far (and does nothing at the top), and every other piece
// is trimmed. Example: "a\\.\\b\\..\\c. " yields a, c.
void append_names(const std::string& text, std::vector<std::string>* names)
{
    std::string name;
    // The lambda reads and clears the shared buffer, so it must run at each backslash and once
    // more after the loop for the final piece.
    auto flush = [&]() {
        if (name == "..") {
            if (!names->empty())
                names->pop_back();
        } else if (!name.empty() && name != ".") {
            names->push_back(trimmed_name(name));
        }
        name.clear();
    };
    for (char c : text) {
        if (c == '\\')
            flush();
        else
            name.push_back(c);
    }
    flush();
}

// Gives nullptr for a letter with no drive, including the 0 that root_letter returns for a root it
// does not accept.
drive_state* find_drive(char letter)
{
    auto found = state().drives.find(letter);
    return found == state().drives.end() ? nullptr : &found->second;
}

// CD-ROM drives are read-only here: writes fail with ERROR_WRITE_PROTECT and attributes gain
// FILE_ATTRIBUTE_READONLY.
bool is_cdrom(char letter)
{
    drive_state* d = find_drive(letter);
    return d && d->info.type == DRIVE_CDROM;
}

// The attributes of a path that was parsed with the result error.
DWORD attributes_of(const split_path& parsed, LONG error)
{
    // A parse error skips the lookup and is reported as it stands. Otherwise find_node supplies
    // the error, such as ERROR_FILE_NOT_FOUND, or ERROR_NOT_READY for a drive without media.
    file_node* node = error ? nullptr : find_node(parsed, &error);
    if (!node) {
        set_last_error(static_cast<DWORD>(error));
        return INVALID_FILE_ATTRIBUTES;
    }
    // Folders get FILE_ATTRIBUTE_DIRECTORY, plus read-only on a CD-ROM; the last error is set only
    // on failure.
    const bool cd = is_cdrom(parsed.drive);
    if (node->directory)
        return FILE_ATTRIBUTE_DIRECTORY | (cd ? FILE_ATTRIBUTE_READONLY : 0);
    return cd ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_ARCHIVE;
}

// Looks up one name in a folder's children map. The map owns each child through a unique_ptr, and
// the raw pointer returned stays valid until that entry is erased.
file_node* child(file_node* node, const std::string& name)
{
    auto found = node->children.find(name);
    return found == node->children.end() ? nullptr : found->second.get();
}

// The folder that holds the last name of path; nullptr with the error when
// it does not exist.
file_node* find_parent(const split_path& path, LONG* error)
{
    // The copy drops its last name, so path needs at least one name; the callers test
    // names.empty() first or pass a path that holds one.
    split_path parent = path;
    parent.names.pop_back();
    file_node* node = find_node(parent, error);
    if (!node) {
        // A missing parent means the chain of folders is broken, which is reported as
        // ERROR_PATH_NOT_FOUND rather than ERROR_FILE_NOT_FOUND.
        if (*error == ERROR_FILE_NOT_FOUND)
            *error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    // A file standing where the folder should be, as in "C:\\a.txt\\b", also counts as a missing
    // path.
    if (!node->directory) {
        *error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    return node;
}

// A file the patch holds as its own image (open_own_image).
bool held_as_image(const file_node* node)
{
    // Scans every open handle. Only file handles from open_own_image carry a nonzero image: the
    // serial of the node they hold. Because of that, renaming or moving the file does not lose the
    // match.
    for (const auto& h : state().handles) {
        if (h.second.kind == handle_kind::file && h.second.image != 0 && h.second.image == node->serial)
            return true;
    }
    return false;
}

// Recurses through the whole subtree below node, excluding node itself. It returns true at the
// first descendant that is locked or held as the image.
bool locked_below(const file_node* node)
{
    for (const auto& c : node->children) {
        if (c.second->locked || held_as_image(c.second.get()) || locked_below(c.second.get()))
            return true;
    }
    return false;
}

// Walks up from node through parent links. A node counts as inside itself, so move_node also
// refuses to move a folder onto its own place.
bool is_inside(const file_node* node, const file_node* folder)
{
    for (; node; node = node->parent) {
        if (node == folder)
            return true;
    }
    return false;
}

// Journal lines are kept in UTF-8, so ANSI paths are converted before they are recorded. Wide
// paths are converted with utf16_to_utf8 where they are recorded.
std::string journal_path(const std::string& ansi)
{
    return ansi_to_utf8(ansi);
}

// Takes the content, shortcut record and version, but not the name, parent, serial or lock, so the
// copy stays a node of its own.
void copy_content(const file_node& from, file_node* to)
{
    to->bytes = from.bytes;
    to->link = from.link;
    to->version = from.version;
}

// Returns an existing child of that name unchanged, whether file or folder, so callers that need a
// file test directory themselves. Otherwise it adds an empty file under parent.
file_node* make_file(file_node* parent, const std::string& name)
{
    file_node* existing = child(parent, name);
    if (existing)
        return existing;
    auto node = new_node(name, false);
    node->parent = parent;
    file_node* raw = node.get();
    parent->children.emplace(name, std::move(node));
    return raw;
}

// Glob matching without regard to case, for the shell's "folder\*" lists.
bool matches(const std::u16string& pattern, const std::u16string& name)
{
    // star remembers the last "*" seen and resume the name position it currently covers. On a
    // mismatch the star swallows one more character and matching restarts after it. Example: for
    // "*.TXT" against "A.TXT", the star first covers nothing and "A" fails against "."; the star
    // then takes "A", and ".TXT" matches.
    std::size_t p = 0, n = 0, star = std::u16string::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = n;
        } else if (star != std::u16string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest of the name, so "ABC*" matches "ABC".
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

// Checks run in this order: drive root, then CD-ROM, then any use in the node's ancestry or
// subtree. A result of 0 means the node may be deleted or moved.
LONG check_removable(const split_path& path, file_node* node)
{
    if (!node->parent)
        return ERROR_ACCESS_DENIED; // a drive's root
    if (is_cdrom(path.drive))
        return ERROR_WRITE_PROTECT;
    if (node_in_use(node))
        return ERROR_SHARING_VIOLATION;
    return 0;
}

// The parent's children map owns the node, so erasing the entry frees the node and every node
// below it. Pointers into that subtree dangle afterwards. A drive root has no parent;
// check_removable refuses roots before any call here.
void remove_node(file_node* node)
{
    node->parent->children.erase(node->name);
}

// Deletes one named file or folder; a folder goes with everything below it, whether empty or not.
// The journal line is written only after every check has passed, just before removal.
LONG delete_one(const std::string& path)
{
    split_path parsed;
    LONG error = parse_path(path, &parsed);
    if (error)
        return error;
    file_node* node = find_node(parsed, &error);
    if (!node)
        return error;
    error = check_removable(parsed, node);
    if (error)
        return error;
    record("delete " + journal_path(path));
    remove_node(node);
    return 0;
}

LONG delete_matching(const std::string& path)
{
    split_path parsed;
    LONG error = parse_path(path, &parsed, true);
    if (error)
        return error;
    file_node* folder = find_parent(parsed, &error);
    if (!folder)
        return error;
    // The pattern and every child name both pass through fold_name before matching, so the two
    // sides are compared in the same form.
    std::u16string pattern = fold_name(parsed.names.back());
    // Matches are collected first because remove_node erases from the very map being iterated.
    std::vector<file_node*> doomed;
    for (const auto& c : folder->children) {
        if (matches(pattern, fold_name(c.second->name)))
            doomed.push_back(c.second.get());
    }
    // The journal keeps the caller's folder text and appends each stored name. Example:
    // "C:\\tmp\\*.log" gives the prefix "C:\\tmp\\". With no separator, find_last_of gives npos,
    // which plus one is 0, so the prefix is empty.
    std::string prefix = path.substr(0, path.find_last_of("\\/") + 1);
    // Each match is checked just before its own removal. A failure returns at once, leaving
    // earlier matches deleted and later ones in place; no matches at all is success.
    for (file_node* node : doomed) {
        error = check_removable(parsed, node);
        if (error)
            return error;
        record("delete " + journal_path(prefix) + node->name);
        remove_node(node);
    }
    return 0;
}

// Moves node (found at source) to target, as a rename or a file move does:
// within its drive, never into itself, over an existing file only with
// replace (never over or as a folder). journal_line is recorded once the
// move is certain (an empty one is not: the log's own moves are not in the
// journal).
LONG move_node(const split_path& source, file_node* node, const split_path& target, bool replace,
               const std::string& journal_line)
{
    // A drive root cannot be a target.
    if (target.names.empty())
        return ERROR_ACCESS_DENIED;
    if (source.drive != target.drive)
        return ERROR_NOT_SAME_DEVICE;
    LONG error = check_removable(source, node);
    if (error)
        return error;
    // Only the source is tested for removability; source and target share the drive, so the CD-ROM
    // test covers the target too.
    file_node* folder = find_parent(target, &error);
    if (!folder)
        return error;
    // Example: moving C:\\a to C:\\a\\b\\c finds the target folder C:\\a\\b inside C:\\a and fails
    // with ERROR_DEST_IS_SUBTREE.
    if (is_inside(folder, node))
        return ERROR_DEST_IS_SUBTREE;
    file_node* existing = child(folder, target.names.back());
    // existing == node means the target names the node's own entry, which needs neither replace
    // nor a removal.
    if (existing && existing != node) {
        if (!replace)
            return ERROR_ALREADY_EXISTS;
        if (existing->directory || node->directory)
            return ERROR_ACCESS_DENIED;
        if (node_in_use(existing))
            return ERROR_SHARING_VIOLATION;
        // The replaced file is freed before the move; replace never applies when either side is a
        // folder.
        remove_node(existing);
    }
    if (!journal_line.empty())
        record(journal_line);
    // Ownership leaves the old parent's map before the entry is erased, so the node survives. The
    // name changes only after the erase, because the old key is still needed to find the entry.
    std::unique_ptr<file_node> moved = std::move(node->parent->children.find(node->name)->second);
    node->parent->children.erase(node->name);
    moved->name = target.names.back();
    moved->parent = folder;
    folder->children.emplace(moved->name, std::move(moved));
    return 0;
}

LONG rename_path(const std::string& from, const std::string& to)
{
    split_path source;
    split_path target;
    // The second path is parsed only when the first parsed cleanly; neither may hold wildcards,
    // and the move never replaces an existing file.
    LONG error = parse_path(from, &source);
    if (!error)
        error = parse_path(to, &target);
    if (error)
        return error;
    file_node* node = find_node(source, &error);
    if (!node)
        return error;
    return move_node(source, node, target, false, "rename " + journal_path(from) + " -> " + journal_path(to));
}

// The names of a shell list: each ended by a NUL, the list by an empty name.
std::vector<std::string> shell_list(const char* list)
{
    // Example: "a\0b\0\0" gives {"a", "b"}. A null or immediately empty list gives no names, which
    // SHFileOperationA turns into ERROR_INVALID_PARAMETER.
    std::vector<std::string> names;
    while (list && *list) {
        names.emplace_back(list);
        list += names.back().size() + 1;
    }
    return names;
}

// Copies text into a buffer of capacity characters, cut to fit.
void copy_cut(const std::string& text, char* out, int capacity)
{
    // capacity must be at least 1, which shell_link_load ensures. Example: "abcdef" with capacity
    // 4 stores "abc" and a NUL.
    std::size_t fits = std::min(text.size(), static_cast<std::size_t>(capacity - 1));
    std::memcpy(out, text.data(), fits);
    out[fits] = '\0';
}

// A version block laid out like a VS_VERSIONINFO resource: header, key,
// padding to a 32-bit boundary, then the fixed file information.
constexpr std::size_t VERSION_KEY_OFFSET = 6;
// The three-WORD header fills 6 bytes. The key with its NUL is 16 UTF-16 units (32 bytes) and ends
// at 38, so two padding bytes bring the fixed information to 40.
constexpr std::size_t FIXED_INFO_OFFSET = 40;
// VS_FIXEDFILEINFO is 13 DWORDs (52 bytes), so the block is 92 bytes, the size
// GetFileVersionInfoSizeA reports.
constexpr std::size_t VERSION_BLOCK_SIZE = FIXED_INFO_OFFSET + sizeof(VS_FIXEDFILEINFO);
constexpr DWORD FIXED_INFO_SIGNATURE = 0xFEEF04BD;
const char16_t version_key[] = u"VS_VERSION_INFO";

void build_version_block(const std::array<WORD, 4>& v, const std::string& name, BYTE* out)
{
    // The whole block is zeroed first, so the padding and the header's type word stay 0.
    std::memset(out, 0, VERSION_BLOCK_SIZE);
    // wLength, wValueLength and wType, in that order.
    WORD header[3] = {static_cast<WORD>(VERSION_BLOCK_SIZE), static_cast<WORD>(sizeof(VS_FIXEDFILEINFO)), 0};
    std::memcpy(out, header, sizeof(header));
    std::memcpy(out + VERSION_KEY_OFFSET, version_key, sizeof(version_key));
    std::u16string folded = fold_name(name);
    // The file type comes from the name alone. A folded name longer than four characters that ends
    // in ".DLL" is reported as VFT_DLL (2); anything else is VFT_APP (1).
    bool is_dll = folded.size() > 4 && folded.compare(folded.size() - 4, 4, u".DLL") == 0;
    VS_FIXEDFILEINFO info{};
    info.dwSignature = FIXED_INFO_SIGNATURE;
    info.dwStrucVersion = 0x00010000;
    info.dwFileVersionMS = static_cast<DWORD>(v[0]) << 16 | v[1];
    info.dwFileVersionLS = static_cast<DWORD>(v[2]) << 16 | v[3];
    info.dwProductVersionMS = info.dwFileVersionMS;
    info.dwProductVersionLS = info.dwFileVersionLS;
    // The mask covers the standard VS_FF_ flags, while dwFileFlags itself stays 0.
    info.dwFileFlagsMask = 0x3F;
    info.dwFileOS = 0x00040004; // VOS_NT_WINDOWS32
    info.dwFileType = is_dll ? 2 : 1;
    std::memcpy(out + FIXED_INFO_OFFSET, &info, sizeof(info));
}

// The file with version information at path, or the Win32 error.
LONG versioned_file(const char* path, file_node** node)
{
    // Errors come in this order: null path, parse error, lookup error, folder
    // (ERROR_ACCESS_DENIED), then a file with no version set by set_file_version
    // (ERROR_RESOURCE_TYPE_NOT_FOUND).
    if (!path)
        return ERROR_INVALID_PARAMETER;
    split_path parsed;
    LONG error = parse_path(path, &parsed);
    if (error)
        return error;
    *node = find_node(parsed, &error);
    if (!*node)
        return error;
    if ((*node)->directory)
        return ERROR_ACCESS_DENIED;
    return (*node)->version ? 0 : ERROR_RESOURCE_TYPE_NOT_FOUND;
}

std::vector<BYTE> shortcut_bytes(const shortcut& s)
{
    // The bytes are what a reader of the file sees: four leading bytes, then one key=value line
    // per property, with numbers in decimal. The loaders here never parse them; they read the link
    // record kept beside the bytes.
    std::string text = std::string("L\0\0\0", 4) + "target=" + s.target + "\narguments=" + s.arguments +
                       "\ndescription=" + s.description + "\nworking_directory=" + s.working_directory +
                       "\nicon_location=" + s.icon_location + "\nhotkey=" + std::to_string(s.hotkey) +
                       "\nshow_command=" + std::to_string(s.show_command) +
                       "\nrelative_path=" + s.relative_path + "\n";
    return std::vector<BYTE>(text.begin(), text.end());
}

// The file system part of a shortcut load or save, as an HRESULT.
HRESULT shortcut_node(const WCHAR* wide_path, bool create, file_node** node, std::string* utf8_path)
{
    // With create false, returns the node found or its error, without rejecting folders; the
    // callers do that. With create true, the path must be able to hold a file, and a missing file
    // is made empty; an existing one is kept for the caller to overwrite.
    if (!wide_path)
        return E_INVALIDARG;
    *utf8_path = sim::utf16_to_utf8(wide_path);
    split_path parsed;
    LONG error = parse_utf8_path(*utf8_path, &parsed);
    if (error)
        return HRESULT_FROM_WIN32(error);
    *node = find_node(parsed, &error);
    if (!create)
        return *node ? S_OK : HRESULT_FROM_WIN32(error);
    // Refused in this order: a drive root or an existing folder, an existing file in use, a
    // missing folder, then a CD-ROM drive.
    if (parsed.names.empty() || (*node && (*node)->directory))
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    if (*node && node_in_use(*node))
        return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
    file_node* folder = find_parent(parsed, &error);
    if (!folder)
        return HRESULT_FROM_WIN32(error);
    if (is_cdrom(parsed.drive))
        return HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT);
    *node = make_file(folder, parsed.names.back());
    return S_OK;
}

// Only the low byte selects the folder, so CSIDL flag bits above it, such as CSIDL_FLAG_CREATE,
// are ignored. A known folder may map to nullopt: it exists but has no path.
std::optional<std::string> special_folder(int folder)
{
    const auto& folders = state().special_folders;
    auto found = folders.find(folder & 0xFF);
    return found == folders.end() ? std::nullopt : found->second;
}

// Callers use this to tell an unknown folder (E_INVALIDARG) from a known one without a path
// (E_FAIL).
bool known_special_folder(int folder)
{
    return state().special_folders.count(folder & 0xFF) != 0;
}

// Shared size convention for the current and temporary folder. A null or too-small buffer returns
// the size needed including the NUL; success returns the length without it. Example: for
// "C:\\Temp\\" (8 characters), size 8 returns 9 and writes nothing, while size 9 copies 9 bytes
// and returns 8.
DWORD copy_with_size_convention(const std::string& text, DWORD size, char* buffer)
{
    if (!buffer || size < text.size() + 1)
        return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

} // namespace

LONG parse_path(const std::string& path, split_path* out, bool wildcards, bool any_length)
{
    // The ANSI length is tested before conversion and again in UTF-16 units by parse_utf8_path.
    // Either way, a path of MAX_PATH (260) characters or more fails unless any_length is set.
    if (path.size() >= MAX_PATH && !any_length)
        return ERROR_FILENAME_EXCED_RANGE;
    return parse_utf8_path(ansi_to_utf8(path), out, wildcards, any_length);
}

LONG parse_utf8_path(const std::string& path, split_path* out, bool wildcards, bool any_length)
{
    if (path.empty())
        return ERROR_PATH_NOT_FOUND;
    if (sim::utf8_to_utf16(path).size() >= MAX_PATH && !any_length)
        return ERROR_FILENAME_EXCED_RANGE;
    std::string text = path;
    // Forward slashes work as separators everywhere in a path.
    std::replace(text.begin(), text.end(), '/', '\\');
    if (text.compare(0, 2, "\\\\") == 0)
        return ERROR_BAD_PATHNAME; // network paths are not simulated
    split_path result;
    // The drive letter is uppercased. A path without one takes the current directory's drive; with
    // no current directory the drive stays 0, and the path fails with ERROR_PATH_NOT_FOUND once
    // its names pass the character checks.
    bool has_drive = text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
    const std::string& cwd = state().current_directory;
    if (has_drive) {
        result.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        text = text.substr(2);
    } else if (!cwd.empty()) {
        result.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(cwd[0])));
    }
    // Example with cwd "C:\\work": "sub\\x.txt" gives work, sub, x.txt; "\\x.txt" gives only
    // x.txt; "..\\y" gives only y. A relative path on another drive, as "D:x", starts from that
    // drive's root.
    bool relative = text.empty() || text[0] != '\\';
    bool same_drive_as_cwd = !cwd.empty() && std::toupper(static_cast<unsigned char>(cwd[0])) == result.drive;
    if (relative && same_drive_as_cwd && cwd.size() > 2)
        append_names(cwd.substr(2), &result.names);
    append_names(text, &result.names);
    // Characters are checked after "." and ".." are resolved, so a name that ".." removed is never
    // checked. Wildcards pass only in the last name, and only when asked for.
    for (std::size_t i = 0; i < result.names.size(); ++i) {
        bool last = i + 1 == result.names.size();
        if (has_invalid_character(result.names[i], wildcards && last))
            return ERROR_INVALID_NAME;
    }
    if (!result.drive)
        return ERROR_PATH_NOT_FOUND;
    *out = result;
    return 0;
}

// Rebuilds "X:" with a backslash before each name, and a root with no names becomes "X:\\".
// Example: drive C with names a and b gives "C:\\a\\b".
std::string join_path(const split_path& path)
{
    std::string text(1, path.drive);
    text += ":";
    for (const std::string& name : path.names)
        text += "\\" + name;
    if (path.names.empty())
        text += "\\";
    return text;
}

// A missing drive gives ERROR_PATH_NOT_FOUND and a drive without media ERROR_NOT_READY; then each
// name is looked up in turn. An empty names list returns the drive's root folder.
file_node* find_node(const split_path& path, LONG* error)
{
    drive_state* d = find_drive(path.drive);
    if (!d) {
        *error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    if (!d->info.has_media) {
        *error = ERROR_NOT_READY;
        return nullptr;
    }
    file_node* node = d->root.get();
    for (std::size_t i = 0; i < path.names.size(); ++i) {
        bool last = i + 1 == path.names.size();
        // A file met before the last name stops the walk.
        file_node* next = node->directory ? child(node, path.names[i]) : nullptr;
        if (!next) {
            *error = last && node->directory ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
            return nullptr;
        }
        node = next;
    }
    return node;
}

// In use: locked itself, inside a locked folder, or holding a locked file.
bool node_in_use(const file_node* node)
{
    // Checks node and each ancestor up to the drive root for a lock or an open image handle, then
    // every descendant through locked_below. A locked file therefore also blocks deleting or
    // moving any folder that holds it.
    for (const file_node* n = node; n; n = n->parent) {
        if (n->locked || held_as_image(n))
            return true;
    }
    return locked_below(node);
}

// Adds drive C: fixed, NTFS, with media and an empty root folder. emplace leaves an existing entry
// for C untouched.
void reset_files()
{
    drive c{"C:\\", DRIVE_FIXED, "", "NTFS", true};
    drive_state d{c, new_node("", true)};
    state().drives.emplace('C', std::move(d));
}

} // namespace platform::sim::detail

// ---------------------------------------------------------------------------
// The seam.

namespace platform
{

using namespace sim::detail;

DWORD GetLogicalDriveStringsA(DWORD length, char* buffer)
{
    long code = 0;
    if (injected_failure("GetLogicalDriveStringsA", &code)) {
        set_last_error(static_cast<DWORD>(code));
        return 0;
    }
    // Each drive adds "X:\\" and a NUL, in the drive map's order, and a final NUL ends the list.
    // Example: with drives C and D the text is 8 characters; a length below 9 or a null buffer
    // returns 9, otherwise 9 characters are copied and 8 is returned.
    std::string roots;
    for (const auto& d : state().drives)
        roots += std::string(1, d.first) + ":\\" + std::string(1, '\0');
    if (!buffer || length < roots.size() + 1)
        return static_cast<DWORD>(roots.size() + 1);
    std::memcpy(buffer, roots.data(), roots.size());
    buffer[roots.size()] = '\0';
    return static_cast<DWORD>(roots.size());
}

namespace
{

// The drive letter of a root such as "D:\" or "D:"; 0 for anything else.
char root_letter(const char* root, bool backslash_required)
{
    // A null root means the current directory's drive, or 0 when there is none.
    if (!root) {
        const std::string& cwd = state().current_directory;
        return cwd.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(cwd[0])));
    }
    std::size_t n = std::strlen(root);
    // Accepts "X:", "X:\\" and "X:/"; any other length or third character gives 0, and
    // backslash_required also turns "X:" into 0.
    bool shape = (n == 2 || n == 3) && std::isalpha(static_cast<unsigned char>(root[0])) && root[1] == ':';
    bool slash = n == 3 && (root[2] == '\\' || root[2] == '/');
    if (!shape || (n == 3 && !slash) || (backslash_required && !slash))
        return 0;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
}

// A null out means the caller did not ask for the text, which counts as success; otherwise the
// text and its NUL must fit in size.
bool fill_text(const std::string& text, char* out, DWORD size)
{
    if (!out)
        return true;
    if (text.size() + 1 > size)
        return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

UINT GetDriveTypeA(const char* root)
{
    long code = 0;
    // An injected failure returns DRIVE_UNKNOWN without touching the last error; a letter with no
    // drive gives DRIVE_NO_ROOT_DIR.
    if (injected_failure("GetDriveTypeA", &code))
        return DRIVE_UNKNOWN;
    drive_state* d = find_drive(root_letter(root, false));
    return d ? d->info.type : DRIVE_NO_ROOT_DIR;
}

BOOL GetVolumeInformationA(const char* root, char* volume_name, DWORD volume_name_size, DWORD* serial_number,
                           DWORD* max_component_length, DWORD* file_system_flags, char* file_system_name,
                           DWORD file_system_name_size)
{
    long code = 0;
    if (injected_failure("GetVolumeInformationA", &code)) {
        set_last_error(static_cast<DWORD>(code));
        return 0;
    }
    // Unlike GetDriveTypeA, a non-null root here must end in a separator; a null root still means
    // the current drive.
    char letter = root_letter(root, true);
    if (!letter) {
        set_last_error(ERROR_INVALID_NAME);
        return 0;
    }
    drive_state* d = find_drive(letter);
    // Buffer sizes are checked only for a drive that exists and has media. A buffer too small for
    // its text fails with ERROR_BAD_LENGTH before any numeric output is written.
    LONG error = !d ? ERROR_PATH_NOT_FOUND : !d->info.has_media ? ERROR_NOT_READY : 0;
    if (!error && (!fill_text(d->info.label, volume_name, volume_name_size) ||
                   !fill_text(d->info.file_system, file_system_name, file_system_name_size)))
        error = ERROR_BAD_LENGTH;
    if (error) {
        set_last_error(static_cast<DWORD>(error));
        return 0;
    }
    bool cd = d->info.type == DRIVE_CDROM;
    // The serial depends only on the letter, and the other values only on whether the drive is a
    // CD-ROM.
    if (serial_number)
        *serial_number = 0x4B530000u | static_cast<unsigned char>(letter);
    if (max_component_length)
        *max_component_length = cd ? 110 : 255;
    if (file_system_flags)
        *file_system_flags = cd ? 0x00080005u : 0x000700FFu;
    return 1;
}

DWORD GetFileAttributesA(const char* path)
{
    long code = 0;
    if (injected_failure("GetFileAttributesA", &code)) {
        set_last_error(static_cast<DWORD>(code));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (!path) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    split_path parsed;
    // A parse error is not reported here; attributes_of receives it and sets it as the last error.
    const LONG error = parse_path(path, &parsed);
    return attributes_of(parsed, error);
}

namespace
{

// The paths are ANSI (CopyFileA) or, with utf8, UTF-8 (CopyFileW).
LONG copy_file(const char* existing, const char* destination, BOOL fail_if_exists, bool utf8 = false)
{
    if (!existing || !destination)
        return ERROR_INVALID_PARAMETER;
    // Both paths go through the parser chosen by utf8.
    auto parse = [utf8](const char* path, split_path* out) {
        return utf8 ? parse_utf8_path(path, out) : parse_path(path, out);
    };
    split_path from;
    split_path to;
    // The source is checked before the destination is parsed, so a missing source reports its own
    // error even when the destination is malformed.
    LONG error = parse(existing, &from);
    file_node* source = error ? nullptr : find_node(from, &error);
    if (!source)
        return error;
    if (source->directory)
        return ERROR_ACCESS_DENIED;
    error = parse(destination, &to);
    if (error)
        return error;
    // A drive root is no destination.
    if (to.names.empty())
        return ERROR_ACCESS_DENIED;
    file_node* folder = find_parent(to, &error);
    if (!folder)
        return error;
    // Checks run in this order: a folder at the target, fail_if_exists, a CD-ROM destination, then
    // a copy onto itself or onto a file in use.
    file_node* target = child(folder, to.names.back());
    if (target && target->directory)
        return ERROR_ACCESS_DENIED;
    if (target && fail_if_exists)
        return ERROR_FILE_EXISTS;
    if (is_cdrom(to.drive))
        return ERROR_WRITE_PROTECT;
    // Copying a file onto itself is refused as a sharing violation rather than treated as a no-op.
    if (target && (target == source || node_in_use(target)))
        return ERROR_SHARING_VIOLATION;
    // UTF-8 paths go into the journal as given; ANSI paths are converted first.
    record("copy " + (utf8 ? std::string(existing) : journal_path(existing)) + " -> " +
           (utf8 ? std::string(destination) : journal_path(destination)));
    // make_file reuses an existing target node, so an overwrite keeps the target's serial and lock
    // while its content, shortcut record and version are replaced.
    copy_content(*source, make_file(folder, to.names.back()));
    return 0;
}

LONG create_directory(const char* path)
{
    if (!path)
        return ERROR_INVALID_PARAMETER;
    // Checks run in this order: length, parse, drive root, missing parent, existing name, CD-ROM.
    if (std::strlen(path) >= MAX_DIRECTORY_PATH)
        return ERROR_FILENAME_EXCED_RANGE;
    split_path parsed;
    LONG error = parse_path(path, &parsed);
    if (error)
        return error;
    if (parsed.names.empty())
        return ERROR_ACCESS_DENIED;
    file_node* folder = find_parent(parsed, &error);
    if (!folder)
        return error;
    // Any existing child, file or folder, gives ERROR_ALREADY_EXISTS, and this wins over the
    // CD-ROM check.
    if (child(folder, parsed.names.back()))
        return ERROR_ALREADY_EXISTS;
    if (is_cdrom(parsed.drive))
        return ERROR_WRITE_PROTECT;
    record("create directory " + journal_path(path));
    auto node = new_node(parsed.names.back(), true);
    node->parent = folder;
    folder->children.emplace(node->name, std::move(node));
    return 0;
}

// 0 gives TRUE. Any other value, injected codes included, becomes the last error and gives FALSE.
BOOL bool_result(LONG error)
{
    if (!error)
        return 1;
    set_last_error(static_cast<DWORD>(error));
    return 0;
}

} // namespace

BOOL CopyFileA(const char* existing, const char* destination, BOOL fail_if_exists)
{
    long code = 0;
    if (injected_failure("CopyFileA", &code))
        return bool_result(code);
    return bool_result(copy_file(existing, destination, fail_if_exists));
}

BOOL CopyFileW(const WCHAR* existing, const WCHAR* destination, BOOL fail_if_exists)
{
    long code = 0;
    if (injected_failure("CopyFileW", &code))
        return bool_result(code);
    // Null pointers are refused before the paths are converted to UTF-8.
    if (!existing || !destination)
        return bool_result(ERROR_INVALID_PARAMETER);
    return bool_result(copy_file(sim::utf16_to_utf8(existing).c_str(),
                                 sim::utf16_to_utf8(destination).c_str(), fail_if_exists, true));
}

BOOL CreateDirectoryA(const char* path, void* security)
{
    (void)security;
    long code = 0;
    if (injected_failure("CreateDirectoryA", &code))
        return bool_result(code);
    return bool_result(create_directory(path));
}

DWORD GetCurrentDirectoryA(DWORD size, char* buffer)
{
    long code = 0;
    if (injected_failure("GetCurrentDirectoryA", &code)) {
        set_last_error(static_cast<DWORD>(code));
        return 0;
    }
    // The current directory is held in UTF-8 and converted to ANSI on each call.
    return copy_with_size_convention(utf8_to_ansi(state().current_directory), size, buffer);
}

BOOL SetCurrentDirectoryA(const char* path)
{
    long code = 0;
    if (injected_failure("SetCurrentDirectoryA", &code))
        return bool_result(code);
    if (!path)
        return bool_result(ERROR_INVALID_PARAMETER);
    split_path parsed;
    LONG error = parse_path(path, &parsed);
    file_node* node = error ? nullptr : find_node(parsed, &error);
    if (!node)
        return bool_result(error);
    if (!node->directory)
        return bool_result(ERROR_DIRECTORY);
    // The stored form comes from join_path: drive letter upper case, "." and ".." resolved, names
    // trimmed. Example: "c:\\a\\.\\b\\" is stored as "C:\\a\\b".
    state().current_directory = join_path(parsed);
    return 1;
}

DWORD GetTempPathA(DWORD size, char* buffer)
{
    long code = 0;
    if (injected_failure("GetTempPathA", &code)) {
        set_last_error(static_cast<DWORD>(code));
        return 0;
    }
    // temp_path is handed back exactly as the machine holds it.
    return copy_with_size_convention(state().temp_path, size, buffer);
}

// FO_DELETE deletes each name of pFrom with everything below it ("*" and
// "?" may stand in the last name); FO_RENAME renames one name to another
// in the same drive. The result is 0 or a Win32 error code; the first
// failure ends the operation. An aborted call (abort_file_operation) does
// nothing, returns 0 and sets fAnyOperationsAborted, as the shell does.
int SHFileOperationA(SHFILEOPSTRUCTA* operation)
{
    long code = 0;
    // An injected failure code is returned directly as the result, not through the last error.
    if (injected_failure("SHFileOperationA", &code))
        return static_cast<int>(code);
    if (!operation || !operation->pFrom)
        return ERROR_INVALID_PARAMETER;
    machine& m = state();
    // Flags are recorded for every call that reaches this point, aborted or not. The list's size
    // is the 1-based number of this call, so abort_file_operation(2) aborts the second such call.
    m.file_operation_flags.push_back(operation->fFlags);
    operation->fAnyOperationsAborted = 0;
    if (m.aborted_file_operations.count(static_cast<int>(m.file_operation_flags.size()))) {
        operation->fAnyOperationsAborted = 1;
        return 0;
    }
    std::vector<std::string> from = shell_list(operation->pFrom);
    if (from.empty())
        return ERROR_INVALID_PARAMETER;
    if (operation->wFunc == FO_DELETE) {
        for (const std::string& path : from) {
            // A name holding "*" or "?" goes to delete_matching. Names are handled in order, and
            // the first error stops the rest, leaving earlier deletions done.
            LONG error = has_wildcard(path) ? delete_matching(path) : delete_one(path);
            if (error)
                return error;
        }
        return 0;
    }
    if (operation->wFunc == FO_RENAME) {
        // pTo is read as the same NUL-separated list, and each list must hold exactly one name.
        std::vector<std::string> to = shell_list(operation->pTo);
        if (from.size() != 1 || to.size() != 1)
            return ERROR_INVALID_PARAMETER;
        return rename_path(from[0], to[0]);
    }
    // Any other wFunc, such as FO_COPY or FO_MOVE, gives ERROR_INVALID_PARAMETER.
    return ERROR_INVALID_PARAMETER;
}

// ---------------------------------------------------------------------------
// The C runtime's read streams. Text mode turns CR LF into LF and ends the
// data at a Ctrl-Z, as the Microsoft runtime does.

namespace
{

// Same value as the C library's SEEK_CUR.
constexpr int CRT_SEEK_CUR = 1;

// Maps a CRT_FILE pointer back to its handle entry; nullptr for an unknown or closed stream, or
// for a handle of another kind.
open_file* stream(CRT_FILE* file)
{
    handle_entry* entry = find_handle(file, handle_kind::file);
    return entry ? &entry->file : nullptr;
}

// Reads byte by byte from position. A CR LF pair becomes one LF and advances position by 2, so
// ftell still gives byte offsets; a lone CR, including one as the last byte, is kept. A 0x1A byte
// stops the read without being passed, so every later read there returns 0. Example: "a\r\nb" with
// wanted 3 gives "a\nb" and leaves position at 4.
std::size_t read_text(open_file& f, BYTE* out, std::size_t wanted)
{
    std::size_t produced = 0;
    std::size_t end = f.bytes.size();
    while (produced < wanted && static_cast<std::size_t>(f.position) < end) {
        BYTE c = f.bytes[static_cast<std::size_t>(f.position)];
        if (c == 0x1A)
            break;
        bool crlf = c == '\r' && static_cast<std::size_t>(f.position) + 1 < end &&
                    f.bytes[static_cast<std::size_t>(f.position) + 1] == '\n';
        f.position += crlf ? 2 : 1;
        out[produced++] = crlf ? '\n' : c;
    }
    return produced;
}

} // namespace

CRT_FILE* crt_fopen(const char* path, const char* mode)
{
    long code = 0;
    if (injected_failure("crt_fopen", &code) || !path || !mode)
        return nullptr;
    std::string m = mode;
    // "r" and "rt" give text streams and "rb" a binary one; any other mode, write and append modes
    // included, returns nullptr.
    if (m != "r" && m != "rb" && m != "rt")
        return nullptr; // the simulation has read streams only
    split_path parsed;
    LONG error = parse_path(path, &parsed);
    file_node* node = error ? nullptr : find_node(parsed, &error);
    // A parse error, a missing path or a folder each return nullptr with no error recorded.
    if (!node || node->directory)
        return nullptr;
    // The stream starts at position 0 and is in text mode for every accepted mode but "rb"; the
    // pointer handed back is the handle value from add_handle.
    handle_entry entry{handle_kind::file, nullptr, 0, {}, 0, open_file{node->bytes, 0, m != "rb"}};
    return reinterpret_cast<CRT_FILE*>(add_handle(std::move(entry)));
}

int crt_fseek(CRT_FILE* file, long offset, int origin)
{
    long code = 0;
    if (injected_failure("crt_fseek", &code))
        return -1;
    open_file* f = stream(file);
    if (!f)
        return -1;
    // An unknown origin gives base -1 and fails. Example with a 10-byte file: SEEK_END and -4
    // gives position 6, while -11 returns -1 and leaves the position alone. Seeking past the end
    // is allowed; a read there returns 0.
    long base = origin == CRT_SEEK_SET   ? 0
                : origin == CRT_SEEK_CUR ? f->position
                : origin == CRT_SEEK_END ? static_cast<long>(f->bytes.size())
                                         : -1;
    if (base < 0 || (offset < 0 && -offset > base))
        return -1;
    f->position = base + offset;
    return 0;
}

long crt_ftell(CRT_FILE* file)
{
    long code = 0;
    if (injected_failure("crt_ftell", &code))
        return -1;
    open_file* f = stream(file);
    return f ? f->position : -1;
}

std::size_t crt_fread(void* buffer, std::size_t size, std::size_t count, CRT_FILE* file)
{
    long code = 0;
    if (injected_failure("crt_fread", &code))
        return 0;
    open_file* f = stream(file);
    // The test count > SIZE_MAX / size keeps size * count from overflowing; a zero size or count
    // returns 0 without moving.
    if (!f || !buffer || size == 0 || count == 0 || count > SIZE_MAX / size)
        return 0;
    std::size_t wanted = size * count;
    BYTE* out = static_cast<BYTE*>(buffer);
    if (f->text_mode)
        return read_text(*f, out, wanted) / size;
    std::size_t position = static_cast<std::size_t>(f->position);
    // A position past the end leaves nothing available.
    std::size_t available = position < f->bytes.size() ? f->bytes.size() - position : 0;
    std::size_t n = std::min(available, wanted);
    if (n)
        std::memcpy(out, f->bytes.data() + position, n);
    f->position += static_cast<long>(n);
    // Example: size 4, count 3 and 10 bytes left copies all 10 bytes, advances position by 10 and
    // returns 2.
    return n / size;
}

int crt_fclose(CRT_FILE* file)
{
    long code = 0;
    bool failed = injected_failure("crt_fclose", &code);
    // Like fclose, the stream is gone even when closing reports a failure.
    bool closed = remove_handle(file, handle_kind::file);
    return closed && !failed ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Shortcut files.

HRESULT shell_link_load(HWND owner, const WCHAR* shortcut_path, char* target, int target_capacity,
                        char* arguments, int arguments_capacity, char* description, int description_capacity)
{
    (void)owner;
    long code = 0;
    if (injected_failure("shell_link_load", &code))
        return static_cast<HRESULT>(code);
    // COM must be initialised; this is checked after fault injection and before the path is looked
    // at.
    if (state().com_depth == 0)
        return CO_E_NOTINITIALIZED;
    file_node* node = nullptr;
    std::string path;
    HRESULT hr = shortcut_node(shortcut_path, false, &node, &path);
    if (FAILED(hr))
        return hr;
    if (node->directory)
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    // A file without a shortcut record, as add_file leaves one, gives E_FAIL whatever its bytes
    // look like.
    if (!node->link)
        return E_FAIL; // not a shortcut file
    // GetPath, GetDescription, GetArguments, in that order.
    const sim::shortcut& link = *node->link;
    // Each buffer is validated just before its own copy. An invalid arguments buffer therefore
    // returns E_INVALIDARG after target and description were already written. Longer texts are cut
    // to fit.
    if (!target || target_capacity <= 0)
        return E_INVALIDARG;
    copy_cut(utf8_to_ansi(link.target), target, target_capacity);
    if (!description || description_capacity <= 0)
        return E_INVALIDARG;
    copy_cut(utf8_to_ansi(link.description), description, description_capacity);
    if (!arguments || arguments_capacity <= 0)
        return E_INVALIDARG;
    copy_cut(utf8_to_ansi(link.arguments), arguments, arguments_capacity);
    return S_OK;
}

HRESULT shell_link_save(const WCHAR* shortcut_path, const char* target, const char* arguments,
                        const char* description)
{
    long code = 0;
    if (injected_failure("shell_link_save", &code))
        return static_cast<HRESULT>(code);
    if (state().com_depth == 0)
        return CO_E_NOTINITIALIZED;
    file_node* node = nullptr;
    std::string path;
    HRESULT hr = shortcut_node(shortcut_path, true, &node, &path);
    if (FAILED(hr))
        return hr;
    // A null text is saved as empty, and properties not given here are left empty or default.
    // Saving over an existing shortcut therefore drops its other properties.
    sim::shortcut link{ansi_to_utf8(target ? target : ""), ansi_to_utf8(arguments ? arguments : ""),
                       ansi_to_utf8(description ? description : ""), "", ""};
    // The journal line uses the UTF-8 path converted from the wide one.
    record("save shortcut " + path);
    node->bytes = shortcut_bytes(link);
    node->link = link;
    // A file saved as a shortcut loses any version information.
    node->version.reset();
    return S_OK;
}

// Loads the shortcut, hands its arguments over as ANSI text and, when the
// rewrite asks for it, stores the new arguments in the same record: every
// other property stays.
HRESULT shell_link_rewrite_arguments(const WCHAR* shortcut_path, int arguments_capacity,
                                     shell_link_arguments_rewrite rewrite, void* context)
{
    long code = 0;
    if (injected_failure("shell_link_rewrite_arguments", &code))
        return static_cast<HRESULT>(code);
    if (state().com_depth == 0)
        return CO_E_NOTINITIALIZED;
    // Capacity must lie between 1 and 1024; this is checked before the shortcut is looked up.
    if (!rewrite || arguments_capacity <= 0 || arguments_capacity > 1024)
        return E_INVALIDARG;
    file_node* node = nullptr;
    std::string path;
    HRESULT hr = shortcut_node(shortcut_path, false, &node, &path);
    if (FAILED(hr))
        return hr;
    if (node->directory)
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    if (!node->link)
        return E_FAIL; // not a shortcut file
    // Each UTF-16 unit is converted on its own by unit_to_ansi. Any unit with no ANSI form fails
    // the call with ERROR_NO_UNICODE_TRANSLATION before the callback runs.
    std::u16string wide = sim::utf8_to_utf16(node->link->arguments);
    std::string narrow;
    for (char16_t unit : wide) {
        bool lossy = false;
        narrow.push_back(unit_to_ansi(unit, &lossy));
        if (lossy)
            return HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
    }
    // Example: capacity 10 takes arguments of up to 9 characters; 10 characters fail with
    // ERROR_INSUFFICIENT_BUFFER.
    if (narrow.size() + 1 > static_cast<std::size_t>(arguments_capacity))
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    // The buffer has the full capacity, zero-filled past the text, so the callback may write
    // anywhere in it.
    std::vector<char> buffer(static_cast<std::size_t>(arguments_capacity), '\0');
    std::memcpy(buffer.data(), narrow.c_str(), narrow.size() + 1);
    // A false return from the callback means no change: S_FALSE, with nothing recorded or written.
    if (!rewrite(buffer.data(), arguments_capacity, context))
        return S_FALSE;
    // The last character is forced to NUL, so the text read back ends inside the buffer whatever
    // the callback wrote; capacity 10 keeps at most 9 characters.
    buffer.back() = '\0';
    // Use is checked only after the callback has run. A locked shortcut still calls rewrite, then
    // fails with ERROR_SHARING_VIOLATION and stores nothing.
    if (node_in_use(node))
        return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
    // Starting from the stored record keeps every other property; unlike shell_link_save, the
    // version information also stays.
    sim::shortcut link = *node->link;
    link.arguments = ansi_to_utf8(buffer.data());
    record("save shortcut " + path);
    node->bytes = shortcut_bytes(link);
    node->link = link;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Version information.

DWORD GetFileVersionInfoSizeA(const char* file_name, DWORD* handle)
{
    long code = 0;
    if (injected_failure("GetFileVersionInfoSizeA", &code)) {
        set_last_error(static_cast<DWORD>(code));
        return 0;
    }
    // *handle is zeroed even when the lookup then fails, though not on an injected failure.
    if (handle)
        *handle = 0;
    file_node* node = nullptr;
    LONG error = versioned_file(file_name, &node);
    if (error) {
        set_last_error(static_cast<DWORD>(error));
        return 0;
    }
    // Every versioned file reports the same 92-byte block.
    return static_cast<DWORD>(VERSION_BLOCK_SIZE);
}

// A buffer smaller than the block fails with ERROR_INSUFFICIENT_BUFFER
// rather than receiving a cut block that VerQueryValueA would read past.
BOOL GetFileVersionInfoA(const char* file_name, DWORD handle, DWORD size, void* data)
{
    (void)handle;
    long code = 0;
    if (injected_failure("GetFileVersionInfoA", &code))
        return bool_result(code);
    if (!data)
        return bool_result(ERROR_INVALID_PARAMETER);
    file_node* node = nullptr;
    LONG error = versioned_file(file_name, &node);
    if (error)
        return bool_result(error);
    // After versioned_file succeeds, node->version is known to be set, so only the buffer size
    // remains to check.
    if (size < VERSION_BLOCK_SIZE)
        return bool_result(ERROR_INSUFFICIENT_BUFFER);
    build_version_block(*node->version, node->name, static_cast<BYTE*>(data));
    return 1;
}

BOOL VerQueryValueA(const void* block, const char* sub_block, void** buffer, UINT* length)
{
    long code = 0;
    // Failures return FALSE without setting the last error.
    if (injected_failure("VerQueryValueA", &code) || !block || !sub_block || !buffer)
        return 0;
    const BYTE* bytes = static_cast<const BYTE*>(block);
    WORD block_length = 0;
    // wLength is read first; only when it reaches 92 is the key compared. A block not laid out by
    // build_version_block is refused.
    std::memcpy(&block_length, bytes, sizeof(block_length));
    if (block_length < VERSION_BLOCK_SIZE ||
        std::memcmp(bytes + VERSION_KEY_OFFSET, version_key, sizeof(version_key)) != 0)
        return 0;
    DWORD signature = 0;
    std::memcpy(&signature, bytes + FIXED_INFO_OFFSET, sizeof(signature));
    // Only the root sub-block "\\" is answered; string tables and "\\VarFileInfo\\Translation"
    // give FALSE.
    if (signature != FIXED_INFO_SIGNATURE || std::strcmp(sub_block, "\\") != 0)
        return 0;
    *buffer = const_cast<BYTE*>(bytes + FIXED_INFO_OFFSET);
    if (length)
        *length = sizeof(VS_FIXEDFILEINFO);
    return 1;
}

// ---------------------------------------------------------------------------
// Special folders. ID lists are handles of the simulation, so a list that
// is never freed shows in open_handle_count.

HRESULT SHGetSpecialFolderLocation(HWND owner, int folder, PIDLIST_ABSOLUTE* id_list)
{
    (void)owner;
    long code = 0;
    if (injected_failure("SHGetSpecialFolderLocation", &code))
        return static_cast<HRESULT>(code);
    if (!id_list)
        return E_INVALIDARG;
    *id_list = nullptr;
    if (!known_special_folder(folder))
        return E_INVALIDARG;
    std::optional<std::string> path = special_folder(folder);
    if (!path)
        return E_FAIL;
    // The ID list is a simulation handle whose text is the folder's path; until ILFree removes it,
    // it counts as open.
    handle_entry entry{handle_kind::id_list, nullptr, 0, *path, 0, {}};
    *id_list = reinterpret_cast<PIDLIST_ABSOLUTE>(add_handle(std::move(entry)));
    return S_OK;
}

BOOL SHGetPathFromIDListA(PIDLIST_ABSOLUTE id_list, char* path)
{
    long code = 0;
    if (injected_failure("SHGetPathFromIDListA", &code))
        return bool_result(code);
    handle_entry* entry = find_handle(id_list, handle_kind::id_list);
    // Failures return FALSE without a last error: an unknown or freed list, a null path, the
    // path_from_id_list_fails switch, or a path of MAX_PATH characters or more.
    if (!entry || !path || state().path_from_id_list_fails || entry->text.size() >= MAX_PATH)
        return 0;
    std::memcpy(path, entry->text.c_str(), entry->text.size() + 1);
    return 1;
}

void ILFree(PIDLIST_ABSOLUTE id_list)
{
    long code = 0;
    // The injected_failure result is ignored: the list is removed whether or not a fault is
    // injected, and ILFree has no result to report one with.
    injected_failure("ILFree", &code);
    remove_handle(id_list, handle_kind::id_list);
}

HRESULT SHGetFolderPathA(HWND owner, int folder, HANDLE token, DWORD flags, char* path)
{
    (void)owner;
    (void)token;
    (void)flags;
    long code = 0;
    if (injected_failure("SHGetFolderPathA", &code))
        return static_cast<HRESULT>(code);
    if (!path)
        return E_INVALIDARG;
    // path is emptied first, so every later failure leaves an empty string.
    path[0] = '\0';
    // CSIDL_PROGRAM_FILES comes from program_files_folder rather than the special_folders table
    // and needs no entry there.
    bool program_files = (folder & 0xFF) == CSIDL_PROGRAM_FILES;
    if (!program_files && !known_special_folder(folder))
        return E_INVALIDARG;
    std::optional<std::string> found = program_files ? state().program_files_folder : special_folder(folder);
    // A missing path, or one of MAX_PATH characters or more, gives E_FAIL.
    if (!found || found->size() >= MAX_PATH)
        return E_FAIL;
    std::memcpy(path, found->c_str(), found->size() + 1);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Registrations put right whatever the state: wide paths of any length,
// single-file moves and deletions, empty folders removed.

namespace
{

constexpr char LONG_PATH_PREFIX[] = "\\\\?\\";

// A wide path as UTF-8; the "\\?\" prefix lifts the length limit (and
// would turn off normalisation, which the patch never relies on).
LONG parse_wide_path(const WCHAR* path, split_path* out)
{
    if (!path)
        return ERROR_INVALID_PARAMETER;
    std::string utf8 = sim::utf16_to_utf8(path);
    // A prefixed path skips the MAX_PATH checks, and the prefix is stripped before parsing, so
    // "\\\\?\\C:\\a" is handled as "C:\\a". A null path gives ERROR_INVALID_PARAMETER.
    const bool prefixed = utf8.compare(0, 4, LONG_PATH_PREFIX) == 0;
    return parse_utf8_path(prefixed ? utf8.substr(4) : utf8, out, false, prefixed);
}

LONG move_file(const WCHAR* existing, const WCHAR* new_name, DWORD flags)
{
    split_path from;
    split_path to;
    LONG error = parse_wide_path(existing, &from);
    // The source is looked up before the destination is parsed. Only MOVEFILE_REPLACE_EXISTING is
    // read from flags, and the journal line holds both paths in UTF-8.
    file_node* node = error ? nullptr : find_node(from, &error);
    if (!node)
        return error;
    error = parse_wide_path(new_name, &to);
    if (error)
        return error;
    return move_node(from, node, to, (flags & MOVEFILE_REPLACE_EXISTING) != 0,
                     "move " + sim::utf16_to_utf8(existing) + " -> " + sim::utf16_to_utf8(new_name));
}

LONG delete_file(const WCHAR* path)
{
    split_path parsed;
    LONG error = parse_wide_path(path, &parsed);
    file_node* node = error ? nullptr : find_node(parsed, &error);
    if (!node)
        return error;
    // Folders are refused with ERROR_ACCESS_DENIED before the removability checks.
    if (node->directory)
        return ERROR_ACCESS_DENIED;
    error = check_removable(parsed, node);
    if (error)
        return error;
    record("delete " + sim::utf16_to_utf8(path));
    remove_node(node);
    return 0;
}

LONG remove_directory(const char* path)
{
    if (!path)
        return ERROR_INVALID_PARAMETER;
    split_path parsed;
    LONG error = parse_path(path, &parsed);
    file_node* node = error ? nullptr : find_node(parsed, &error);
    if (!node)
        return error;
    if (!node->directory)
        return ERROR_DIRECTORY;
    // Emptiness is tested before removability: a drive root with children reports
    // ERROR_DIR_NOT_EMPTY, an empty root ERROR_ACCESS_DENIED.
    if (!node->children.empty())
        return ERROR_DIR_NOT_EMPTY;
    error = check_removable(parsed, node);
    if (error)
        return error;
    record("remove directory " + journal_path(path));
    remove_node(node);
    return 0;
}

} // namespace

DWORD GetFullPathNameW(const WCHAR* name, DWORD size, WCHAR* buffer, WCHAR** file_part)
{
    long code = 0;
    if (injected_failure("GetFullPathNameW", &code)) {
        set_last_error(static_cast<DWORD>(code));
        return 0;
    }
    // A null or empty name, or a nonzero size with a null buffer, gives ERROR_INVALID_PARAMETER;
    // size 0 with a null buffer asks only for the size.
    if (!name || !*name || (size && !buffer)) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string full = name;
    // A "\\\\?\\" path is returned unchanged. Any other path is parsed with wildcards and any
    // length allowed and rebuilt by join_path, which resolves the current directory, "." and "..".
    // Example: with cwd "C:\\work", "..\\x.txt" gives "C:\\x.txt".
    if (sim::utf16_to_utf8(name).compare(0, 4, LONG_PATH_PREFIX) != 0) {
        split_path parsed;
        LONG error = parse_utf8_path(sim::utf16_to_utf8(name), &parsed, true, true);
        if (error) {
            set_last_error(static_cast<DWORD>(error));
            return 0;
        }
        full = sim::utf8_to_utf16(join_path(parsed));
    }
    // A buffer that is too small gets nothing and the size needed, NUL included: "C:\\x.txt" has 8
    // characters, so size 8 returns 9.
    if (size <= full.size())
        return static_cast<DWORD>(full.size() + 1);
    std::copy(full.begin(), full.end(), buffer);
    buffer[full.size()] = 0;
    if (file_part) {
        // file_part points just after the last backslash. For a root such as "C:\\" the backslash
        // ends the text, so file_part is null.
        const std::size_t slash = full.find_last_of(u'\\');
        *file_part = slash == std::u16string::npos || slash + 1 == full.size() ? nullptr : buffer + slash + 1;
    }
    return static_cast<DWORD>(full.size());
}

DWORD GetFileAttributesW(const WCHAR* path)
{
    long code = 0;
    if (injected_failure("GetFileAttributesW", &code)) {
        set_last_error(static_cast<DWORD>(code));
        return INVALID_FILE_ATTRIBUTES;
    }
    split_path parsed;
    // A null path reaches attributes_of as ERROR_INVALID_PARAMETER from parse_wide_path.
    const LONG error = parse_wide_path(path, &parsed);
    return attributes_of(parsed, error);
}

BOOL RemoveDirectoryA(const char* path)
{
    long code = 0;
    if (injected_failure("RemoveDirectoryA", &code))
        return bool_result(code);
    return bool_result(remove_directory(path));
}

BOOL MoveFileExW(const WCHAR* existing, const WCHAR* new_name, DWORD flags)
{
    long code = 0;
    if (injected_failure("MoveFileExW", &code))
        return bool_result(code);
    return bool_result(move_file(existing, new_name, flags));
}

BOOL DeleteFileW(const WCHAR* path)
{
    long code = 0;
    if (injected_failure("DeleteFileW", &code))
        return bool_result(code);
    return bool_result(delete_file(path));
}

CRT_FILE* crt_wfopen(const WCHAR* path, const char* mode)
{
    long code = 0;
    if (injected_failure("crt_wfopen", &code) || !path || !mode)
        return nullptr;
    // Only "rb" is accepted; wide opens get no text mode.
    if (std::string(mode) != "rb")
        return nullptr; // the simulation has binary read streams only here
    split_path parsed;
    LONG error = parse_wide_path(path, &parsed);
    file_node* node = error ? nullptr : find_node(parsed, &error);
    if (!node || node->directory)
        return nullptr;
    handle_entry entry{handle_kind::file, nullptr, 0, {}, 0, open_file{node->bytes, 0, false}};
    return reinterpret_cast<CRT_FILE*>(add_handle(std::move(entry)));
}

// The log's appends are neither in the journal nor counted as calls: no
// run reads the log back, so a kill there is the same moment as at the next
// call. Their faults are injected as any other call's.
namespace
{

BOOL append(const char* path, const char* old_path, DWORD rotate_size, const char* text, DWORD length)
{
    machine& m = state();
    // The counter grows on every append, failing ones included, and faults under "append_to_log"
    // are keyed by this 1-based number. A fault returns FALSE before anything else is examined.
    const int occurrence = ++m.log_appends;
    auto faults = m.faults.find("append_to_log");
    if (faults != m.faults.end() && faults->second.count(occurrence)) {
        set_last_error(static_cast<DWORD>(faults->second[occurrence]));
        return 0;
    }
    if (!path || !old_path || !text)
        return bool_result(ERROR_INVALID_PARAMETER);
    split_path parsed;
    LONG error = parse_path(path, &parsed);
    if (error)
        return bool_result(error);
    // A drive root or a CD-ROM path gives ERROR_ACCESS_DENIED.
    if (parsed.names.empty() || is_cdrom(parsed.drive))
        return bool_result(ERROR_ACCESS_DENIED);
    file_node* folder = find_parent(parsed, &error);
    // One missing folder level is created, for example C:\\logs for "C:\\logs\\app.log", and it is
    // not journalled. If the level above is also missing, nothing is made and the call fails with
    // ERROR_PATH_NOT_FOUND.
    if (!folder && error == ERROR_PATH_NOT_FOUND && parsed.names.size() >= 2) {
        split_path folder_path = parsed;
        folder_path.names.pop_back();
        file_node* above = find_parent(folder_path, &error);
        if (above && !child(above, folder_path.names.back())) {
            auto created = new_node(folder_path.names.back(), true);
            created->parent = above;
            above->children.emplace(created->name, std::move(created));
        }
        folder = find_parent(parsed, &error);
    }
    if (!folder)
        return bool_result(error);
    file_node* file = child(folder, parsed.names.back());
    if (file && file->directory)
        return bool_result(ERROR_ACCESS_DENIED);
    // Only the file's own lock is examined here; the rotation move below runs the full
    // check_removable test.
    if (file && file->locked)
        return bool_result(ERROR_SHARING_VIOLATION);
    // A log that has already reached rotate_size bytes before this text moves to old_path,
    // replacing any file there, and the text starts a new file. Example: with rotate_size 100, a
    // 100-byte log rotates, while a 99-byte log takes the text and grows past 100. rotate_size 0
    // rotates any existing log.
    if (file && file->bytes.size() >= rotate_size) {
        split_path old_parsed;
        error = parse_path(old_path, &old_parsed);
        if (!error)
            error = move_node(parsed, file, old_parsed, true, "");
        file = nullptr;
        if (error)
            return bool_result(error);
    }
    if (!file)
        file = make_file(folder, parsed.names.back());
    // Exactly length bytes are appended from text, with no NUL added and no line-end conversion.
    file->bytes.insert(file->bytes.end(), text, text + length);
    return 1;
}

} // namespace

BOOL append_to_log(const char* path, const char* old_path, DWORD rotate_size, const char* text, DWORD length)
{
    // The last error is saved and put back, so a failing append leaves GetLastError as the
    // caller's previous call set it; only the BOOL reports the failure.
    const DWORD kept = state().last_error;
    const BOOL appended = append(path, old_path, rotate_size, text, length);
    state().last_error = kept;
    return appended;
}

} // namespace platform

// ---------------------------------------------------------------------------
// The sim.h file helpers. Setting up a machine is not part of the journal.

namespace platform::sim
{

using namespace detail;

namespace
{

// A helper's path; a missing drive is made a fixed drive when create_drive.
split_path helper_path(const std::string& path, bool create_drive)
{
    split_path parsed;
    // Any length is accepted but no wildcards, and a bad path throws invalid_argument naming the
    // path.
    if (parse_utf8_path(path, &parsed, false, true) != 0)
        throw std::invalid_argument("sim files: bad path: " + path);
    // A drive created here is fixed, NTFS, with media, an empty root folder and the root "X:\\".
    if (create_drive && !find_drive(parsed.drive)) {
        std::string root = std::string(1, parsed.drive) + ":\\";
        state().drives.emplace(parsed.drive,
                               drive_state{drive{root, DRIVE_FIXED, "", "NTFS", true}, new_node("", true)});
    }
    return parsed;
}

// The node at path, without regard to media in the drive.
file_node* helper_node(const std::string& path)
{
    // Never creates a drive. The walk ignores has_media, so files on a drive without media can
    // still be inspected.
    split_path parsed = helper_path(path, false);
    drive_state* d = find_drive(parsed.drive);
    if (!d)
        return nullptr;
    file_node* node = d->root.get();
    for (const std::string& name : parsed.names) {
        node = node->directory ? child(node, name) : nullptr;
        if (!node)
            return nullptr;
    }
    return node;
}

file_node* make_folders(const split_path& path, std::size_t count)
{
    // The drive must exist, which helper_path with create_drive ensures. Missing folders among the
    // first count names are created without journal lines, and a file on the way throws.
    file_node* node = find_drive(path.drive)->root.get();
    for (std::size_t i = 0; i < count; ++i) {
        file_node* next = child(node, path.names[i]);
        if (!next) {
            auto created = new_node(path.names[i], true);
            created->parent = node;
            next = created.get();
            node->children.emplace(path.names[i], std::move(created));
        }
        if (!next->directory)
            throw std::invalid_argument("sim files: a file stands where a folder is needed");
        node = next;
    }
    return node;
}

file_node* helper_file(const std::string& path)
{
    split_path parsed = helper_path(path, true);
    if (parsed.names.empty())
        throw std::invalid_argument("sim files: a drive root is no file: " + path);
    // All names but the last become folders, so helper_file("D:\\a\\b\\c.txt") creates drive D and
    // folders a and b as needed.
    file_node* folder = make_folders(parsed, parsed.names.size() - 1);
    file_node* node = make_file(folder, parsed.names.back());
    if (node->directory)
        throw std::invalid_argument("sim files: a folder stands at " + path);
    return node;
}

// 64-bit FNV-1a with its standard offset basis and prime; dumps use it to show changes in content
// compactly.
std::uint64_t fnv1a(const std::vector<BYTE>& bytes)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (BYTE b : bytes) {
        hash ^= b;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Folders give a line "relative\\name\\" followed by their contents; files give "relative\\name
// size=N hash=H", plus " version=a.b.c.d" when set. The starting folder itself is not listed, and
// order follows the children map.
void dump_node(const file_node& node, const std::string& relative, std::string& out)
{
    for (const auto& c : node.children) {
        const file_node& n = *c.second;
        std::string name = relative + n.name;
        if (n.directory) {
            out += name + "\\\n";
            dump_node(n, name + "\\", out);
            continue;
        }
        // 96 characters hold the longest line: a 20-digit size with the 16-digit hash, or four
        // 5-digit version words.
        char line[96];
        std::snprintf(line, sizeof(line), " size=%zu hash=%016llx", n.bytes.size(),
                      static_cast<unsigned long long>(fnv1a(n.bytes)));
        out += name + line;
        if (n.version) {
            const auto& v = *n.version;
            std::snprintf(line, sizeof(line), " version=%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
            out += line;
        }
        out += "\n";
    }
}

} // namespace

void add_drive(const drive& d)
{
    // The root must start with a letter and a colon. Lower case is accepted and stored as "X:\\",
    // so "d:" becomes "D:\\".
    if (d.root.size() < 2 || !std::isalpha(static_cast<unsigned char>(d.root[0])) || d.root[1] != ':')
        throw std::invalid_argument("sim files: a drive root looks like \"D:\\\\\"");
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(d.root[0])));
    drive info = d;
    info.root = std::string(1, letter) + ":\\";
    // The label is stored in ANSI, since GetVolumeInformationA copies it out unchanged.
    info.label = utf8_to_ansi(d.label);
    drive_state* existing = find_drive(letter);
    // An existing drive keeps its folder tree and only its info is replaced, so taking media out
    // and putting it back keeps the files.
    if (existing) {
        existing->info = info;
        return;
    }
    state().drives.emplace(letter, drive_state{info, new_node("", true)});
}

void add_file(const std::string& path, const std::vector<BYTE>& bytes)
{
    // Creates the drive and folders as needed and overwrites an existing file. The shortcut record
    // is cleared, so the file no longer loads as a shortcut; any version stays.
    file_node* node = helper_file(path);
    node->bytes = bytes;
    node->link.reset();
}

void add_text_file(const std::string& path, const std::string& text)
{
    add_file(path, std::vector<BYTE>(text.begin(), text.end()));
}

void add_directory(const std::string& path)
{
    // Makes every name a folder, and a file on the way throws; a drive root alone only makes sure
    // the drive exists.
    split_path parsed = helper_path(path, true);
    make_folders(parsed, parsed.names.size());
}

bool file_exists(const std::string& path)
{
    // Like every helper lookup here, a missing drive or path gives false and a bad path throws; a
    // folder is no file.
    file_node* node = helper_node(path);
    return node && !node->directory;
}

bool directory_exists(const std::string& path)
{
    file_node* node = helper_node(path);
    return node && node->directory;
}

std::optional<std::vector<BYTE>> file_bytes(const std::string& path)
{
    file_node* node = helper_node(path);
    // nullopt for a missing path or a folder.
    if (!node || node->directory)
        return std::nullopt;
    return node->bytes;
}

std::vector<std::string> list_directory(const std::string& path)
{
    std::vector<std::string> names;
    file_node* node = helper_node(path);
    if (!node || !node->directory)
        return names;
    // Folder names end in a backslash, and the order follows the children map.
    for (const auto& c : node->children)
        names.push_back(c.second->name + (c.second->directory ? "\\" : ""));
    return names;
}

std::string dump_directory(const std::string& path)
{
    file_node* node = helper_node(path);
    // A missing path and a file both give "<missing>\n".
    if (!node || !node->directory)
        return "<missing>\n";
    std::string out;
    dump_node(*node, "", out);
    return out;
}

void lock_path(const std::string& path, bool locked)
{
    // The lock may sit on a file or a folder. node_in_use then blocks deleting or moving it,
    // everything below it and every folder above it. A path with nothing there throws.
    file_node* node = helper_node(path);
    if (!node)
        throw std::invalid_argument("sim files: nothing to lock at " + path);
    node->locked = locked;
}

void add_shortcut(const std::string& path, const shortcut& s)
{
    // Any version already set on the file stays.
    file_node* node = helper_file(path);
    node->bytes = shortcut_bytes(s);
    node->link = s;
}

std::optional<shortcut> get_shortcut(const std::string& path)
{
    file_node* node = helper_node(path);
    if (!node || !node->link)
        return std::nullopt;
    return node->link;
}

void set_file_version(const std::string& path, WORD a, WORD b, WORD c, WORD d)
{
    // Creates an empty file when nothing is there; existing bytes are kept.
    helper_file(path)->version = std::array<WORD, 4>{a, b, c, d};
}

} // namespace platform::sim

namespace platform::sim
{

void abort_file_operation(int occurrence)
{
    // occurrence is the 1-based number of the SHFileOperationA call that records its flags.
    detail::state().aborted_file_operations.insert(occurrence);
}

const std::vector<WORD>& file_operation_flags()
{
    // The list grows by one for each SHFileOperationA call that passes its null checks, aborted
    // calls included.
    return detail::state().file_operation_flags;
}

} // namespace platform::sim

// ---------------------------------------------------------------------------
// The patch's own image and the library search. A running program's file
// can be renamed, and another put in its place, by whoever may write its
// folder; a handle shared for reading only stops that until it is closed.
namespace platform::sim::detail
{

namespace
{

file_node* node_at_module_path()
{
    split_path parsed;
    // module_file_name is parsed as UTF-8 without a length limit. A bad path, a missing file, a
    // folder or a drive without media gives nullptr.
    LONG error = parse_utf8_path(state().module_file_name, &parsed, false, true);
    file_node* node = error ? nullptr : find_node(parsed, &error);
    return node && !node->directory ? node : nullptr;
}

} // namespace

void load_running_image()
{
    const file_node* node = node_at_module_path();
    // Records the serial of the file now at the module path, or 0 for none. The serial stays with
    // that node through later renames, so replace_file_as_other_user leaves the running image on
    // the file moved aside.
    state().running_image = node ? node->serial : 0;
}

void close_own_image_handles()
{
    auto& handles = state().handles;
    for (auto it = handles.begin(); it != handles.end();) {
        // erase returns the next iterator, so removing image handles while walking the map is
        // sound.
        if (it->second.kind == handle_kind::file && it->second.image != 0)
            it = handles.erase(it);
        else
            ++it;
    }
}

} // namespace platform::sim::detail

namespace platform
{

using namespace sim::detail;

int restrict_library_search()
{
    machine& m = state();
    // The count is read before injected_failure runs, and it is stored only while the stored value
    // is still negative, so the first successful call wins.
    const int calls_before = sim::total_call_count();
    long code = 0;
    if (injected_failure("restrict_library_search", &code)) {
        set_last_error(static_cast<DWORD>(code));
        return 0;
    }
    if (m.calls_before_library_restriction < 0)
        m.calls_before_library_restriction = calls_before;
    // A successful call returns 2 and a failure 0.
    return 2;
}

HANDLE open_own_image()
{
    long code = 0;
    if (injected_failure("open_own_image", &code)) {
        set_last_error(static_cast<DWORD>(code));
        return INVALID_HANDLE_VALUE;
    }
    machine& m = state();
    file_node* node = node_at_module_path();
    if (!node) {
        set_last_error(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Outside run_process the first open plays the process's loading.
    if (m.running_image == 0)
        m.running_image = node->serial;
    // A file put in place of the running image has a new serial, so this fails with
    // ERROR_FILE_INVALID: the file at the path is not the one that was loaded.
    if (node->serial != m.running_image) {
        set_last_error(ERROR_FILE_INVALID);
        return INVALID_HANDLE_VALUE;
    }
    // text holds the module path for copy_file_from_handle's journal line. The image serial marks
    // this as an image handle for ReadFile and SetFilePointer, and it keeps the file in use until
    // the handle is closed.
    handle_entry entry{handle_kind::file,  nullptr, 0,
                       m.module_file_name, 0,       open_file{node->bytes, 0, false}};
    entry.image = node->serial;
    return reinterpret_cast<HANDLE>(add_handle(std::move(entry)));
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, void* overlapped)
{
    long code = 0;
    if (injected_failure("ReadFile", &code))
        return bool_result(code);
    handle_entry* entry = find_handle(file, handle_kind::file);
    // Only image handles can be read. An unknown handle gives ERROR_INVALID_HANDLE; a plain file
    // handle, an overlapped request, or a null buffer with nonzero size gives
    // ERROR_INVALID_PARAMETER.
    if (!entry || entry->image == 0 || overlapped || (!buffer && size != 0))
        return bool_result(entry ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    const auto& bytes = entry->file.bytes;
    const std::size_t position = static_cast<std::size_t>(entry->file.position);
    const std::size_t left = position < bytes.size() ? bytes.size() - position : 0;
    // Reads whatever is left up to size; at or past the end it reads 0 bytes and still returns
    // TRUE, as at end of file.
    const std::size_t count = left < size ? left : size;
    if (count != 0)
        std::memcpy(buffer, bytes.data() + position, count);
    entry->file.position += static_cast<long>(count);
    if (read)
        *read = static_cast<DWORD>(count);
    return 1;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method)
{
    long code = 0;
    if (injected_failure("SetFilePointer", &code)) {
        set_last_error(static_cast<DWORD>(code));
        return INVALID_SET_FILE_POINTER;
    }
    handle_entry* entry = find_handle(file, handle_kind::file);
    if (!entry || entry->image == 0) {
        set_last_error(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    // The patch only ever goes back to the start.
    if (method != FILE_BEGIN || distance < 0 || (distance_high && *distance_high != 0)) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    // The new position is returned as the low DWORD, and distance_high is left as it was.
    entry->file.position = distance;
    return static_cast<DWORD>(distance);
}

BOOL copy_file_from_handle(HANDLE source, const WCHAR* destination, BOOL fail_if_exists)
{
    long code = 0;
    if (injected_failure("copy_file_from_handle", &code))
        return bool_result(code);
    // The content comes from the image handle's own stream, entry->file.bytes, not from a lookup
    // of the module path.
    handle_entry* entry = find_handle(source, handle_kind::file);
    if (!entry || entry->image == 0)
        return bool_result(ERROR_INVALID_HANDLE);
    split_path to;
    LONG error = parse_wide_path(destination, &to);
    if (error)
        return bool_result(error);
    // Destination checks follow copy_file's order, without its same-file test.
    if (to.names.empty())
        return bool_result(ERROR_ACCESS_DENIED);
    file_node* folder = find_parent(to, &error);
    if (!folder)
        return bool_result(error);
    file_node* target = child(folder, to.names.back());
    if (target && target->directory)
        return bool_result(ERROR_ACCESS_DENIED);
    if (target && fail_if_exists)
        return bool_result(ERROR_FILE_EXISTS);
    if (is_cdrom(to.drive))
        return bool_result(ERROR_WRITE_PROTECT);
    if (target && node_in_use(target))
        return bool_result(ERROR_SHARING_VIOLATION);
    // The journal names the module path stored in the handle as the source.
    record("copy " + entry->text + " -> " + sim::utf16_to_utf8(destination));
    file_node* copy = make_file(folder, to.names.back());
    copy->bytes = entry->file.bytes;
    // Shortcut record and version are cleared, so the copy is plain bytes.
    copy->link.reset();
    copy->version.reset();
    return 1;
}

} // namespace platform

namespace platform::sim
{

using namespace detail;

bool replace_file_as_other_user(const std::string& path, const std::vector<BYTE>& bytes)
{
    split_path parsed;
    LONG error = parse_utf8_path(path, &parsed, false, true);
    file_node* node = error ? nullptr : find_node(parsed, &error);
    // Renames and replaces a running file as another account could. It returns false for a bad
    // path, a missing file, a folder, or a file in use, an open image handle included. Nothing
    // goes into the journal.
    if (!node || node->directory || node_in_use(node))
        return false;
    file_node* folder = node->parent;
    auto held = folder->children.find(node->name);
    std::unique_ptr<file_node> moved = std::move(held->second);
    folder->children.erase(held);
    // The aside name is "name.old", then "name.old1", "name.old2" and so on until free: with
    // "a.exe.old" present, "a.exe" becomes "a.exe.old1".
    std::string aside = moved->name + ".old";
    for (int i = 1; folder->children.count(aside); ++i)
        aside = moved->name + ".old" + std::to_string(i);
    moved->name = aside;
    folder->children.emplace(aside, std::move(moved));
    // add_file makes a new node with a new serial, so open_own_image then finds a file that is not
    // the running image.
    add_file(path, bytes);
    return true;
}

int calls_before_library_search_restricted()
{
    // The stored count stays at its initial value until restrict_library_search first succeeds.
    return state().calls_before_library_restriction;
}

} // namespace platform::sim
