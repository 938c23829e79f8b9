// Whether one registry tree holds every key and every value of another: for the undo of an entry move, a
// source that a failed deletion has half emptied must not be kept in place of its whole copy; for every entry
// move, a destination is written into only when it holds nothing but what the source holds.
#include "registry/registry.h"

#include "misc/misc.h"

#include <cstring>
#include <memory>
#include <new>

using namespace platform;

namespace
{

constexpr std::size_t PATH_LENGTH = 1024; // characters, with the NUL
constexpr DWORD NAME_LENGTH = REGISTRY_MAX_KEY_NAME + 1;

struct walk {
    WCHAR whole[PATH_LENGTH];
    WCHAR part[PATH_LENGTH];
};

std::size_t length_of(const WCHAR* text)
{
    std::size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

bool append(WCHAR* path, const WCHAR* name)
{
    const std::size_t length = length_of(path);
    const std::size_t addition = length_of(name);
    if (length + 1 + addition + 1 > PATH_LENGTH) {
        return false;
    }
    path[length] = u'\\';
    std::memcpy(path + length + 1, name, (addition + 1) * sizeof(WCHAR));
    return true;
}

// 1 when the key exists, 0 when it does not for sure, -1 when the registry
// could not tell.
int key_state(const WCHAR* path)
{
    key_owner key;
    const LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key.receive());
    if (result == ERROR_SUCCESS) {
        return 1;
    }
    return result == ERROR_FILE_NOT_FOUND ? 0 : -1;
}

// 1 when the whole key holds the value with the same type and bytes, 0
// when it does not, -1 when the registry could not tell.
int holds_value(HKEY whole, const WCHAR* name, DWORD type, const BYTE* data, DWORD size, BYTE* scratch)
{
    DWORD whole_type = REG_NONE;
    DWORD whole_size = size;
    const LONG result = RegQueryValueExW(whole, name, nullptr, &whole_type, scratch, &whole_size);
    if (result == ERROR_FILE_NOT_FOUND || result == ERROR_MORE_DATA) {
        return 0;
    }
    if (result != ERROR_SUCCESS) {
        return -1;
    }
    return whole_type == type && whole_size == size && std::memcmp(scratch, data, size) == 0 ? 1 : 0;
}

// Every value of the part key, sized once from the key's own figures.
int values_held(HKEY part, const WCHAR* whole_path)
{
    DWORD values = 0;
    DWORD longest_name = 0;
    DWORD largest_data = 0;
    if (RegQueryInfoKeyW(part, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &longest_name,
                         &largest_data, nullptr, nullptr) != ERROR_SUCCESS) {
        return -1;
    }
    if (values == 0) {
        return 1;
    }
    key_owner whole;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, whole_path, 0, KEY_READ, whole.receive()) != ERROR_SUCCESS) {
        return -1;
    }
    std::unique_ptr<WCHAR[]> name(new (std::nothrow) WCHAR[longest_name + 1]);
    std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[largest_data + 1]);
    std::unique_ptr<BYTE[]> scratch(new (std::nothrow) BYTE[largest_data + 1]);
    if (!name || !data || !scratch) {
        return -1;
    }
    for (DWORD index = 0;; ++index) {
        DWORD name_length = longest_name + 1;
        DWORD type = REG_NONE;
        DWORD size = largest_data;
        const LONG result =
            RegEnumValueW(part, index, name.get(), &name_length, nullptr, &type, data.get(), &size);
        if (result == ERROR_NO_MORE_ITEMS) {
            return 1;
        }
        if (result != ERROR_SUCCESS) {
            return -1; // the key changed under the walk
        }
        const int held = holds_value(whole.get(), name.get(), type, data.get(), size, scratch.get());
        if (held != 1) {
            return held;
        }
    }
}

int contains_below(walk* w)
{
    key_owner part;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, w->part, 0, KEY_READ, part.receive()) != ERROR_SUCCESS) {
        return -1;
    }
    const int values = values_held(part.get(), w->whole);
    if (values != 1) {
        return values;
    }
    const std::size_t whole_end = length_of(w->whole);
    const std::size_t part_end = length_of(w->part);
    int answer = 1;
    for (DWORD index = 0; answer == 1; ++index) {
        WCHAR name[NAME_LENGTH];
        DWORD name_length = NAME_LENGTH;
        const LONG result =
            RegEnumKeyExW(part.get(), index, name, &name_length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (result != ERROR_SUCCESS || !append(w->whole, name) || !append(w->part, name)) {
            answer = -1;
            break;
        }
        answer = key_state(w->whole);
        if (answer == 1) {
            answer = contains_below(w);
        }
        w->whole[whole_end] = 0;
        w->part[part_end] = 0;
    }
    return answer;
}

} // namespace

int registry_tree_includes(const char* whole_path, const char* part_path)
{
    walk w;
    if (MultiByteToWideChar(CP_ACP, 0, whole_path, -1, w.whole, static_cast<int>(PATH_LENGTH)) == 0 ||
        MultiByteToWideChar(CP_ACP, 0, part_path, -1, w.part, static_cast<int>(PATH_LENGTH)) == 0) {
        return -1;
    }
    const int whole = key_state(w.whole);
    return whole == 1 ? contains_below(&w) : whole;
}
