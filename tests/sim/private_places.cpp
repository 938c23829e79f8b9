// Places only administrators may change, simulated: owners and rights as
// one flag per file or folder (foreign: a standard user's, or open to other
// users' writes), links and junctions, the run mutex that a standard user
// may have taken first, and the patch's lock files.
#include "sim/machine.h"
#include "sim/sim.h"

#include <stdexcept>

namespace platform
{

using namespace sim::detail;

namespace
{

// Sets the thread's last error to error and returns FALSE, so each refusal in
// create_private_folder is a single return.
BOOL fail_with(LONG error)
{
    set_last_error(static_cast<DWORD>(error));
    return 0;
}

// The node at a helper's path, a link at its end taken as it stands.
file_node* helper_node_as_is(const std::string& path)
{
    split_path parsed;
    LONG error = 0;
    // A path that does not parse throws, since only test helpers call this; a path that parses but
    // names nothing gives null.
    if (parse_utf8_path(path, &parsed, false, true) != 0)
        throw std::invalid_argument("sim files: bad path: " + path);
    return find_node(parsed, &error);
}

std::string parent_of(const std::string& path)
{
    // Cuts at the last backslash: for C:\a\b the folder is C:\a, and a path with no backslash
    // throws.
    const std::size_t slash = path.find_last_of('\\');
    if (slash == std::string::npos)
        throw std::invalid_argument("sim files: no folder in " + path);
    return path.substr(0, slash);
}

// The folder that holds the last name of path, a link to it followed.
file_node* parent_folder(const split_path& path, LONG* error)
{
    // Callers make sure path has at least one name, as pop_back needs one.
    split_path parent = path;
    parent.names.pop_back();
    file_node* node = find_node(parent, error);
    node = node ? follow_link(node, error) : nullptr;
    // Whatever error find_node set is replaced by ERROR_PATH_NOT_FOUND whenever the result is
    // missing or is not a folder, a link whose target is a file included.
    if (!node || !node->directory) {
        *error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    return node;
}

void release_lock(const std::string& path)
{
    split_path parsed;
    LONG error = 0;
    // A path that does not parse, or that names nothing, is ignored.
    if (parse_utf8_path(path, &parsed, false, true) != 0)
        return;
    file_node* node = find_node(parsed, &error);
    // Removing the node from its parent's children deletes the lock file itself; a file found
    // there with no lock held stays.
    if (node && node->lock_held) {
        file_node* parent = node->parent;
        parent->children.erase(node->name);
    }
}

} // namespace

// An injected failure or an unreadable path gives UNKNOWN with the last error set, and only
// FILE_NOT_FOUND or PATH_NOT_FOUND count as MISSING.
DWORD check_private_folder(const char* path)
{
    long code = 0;
    if (injected_failure("check_private_folder", &code)) {
        set_last_error(static_cast<DWORD>(code));
        return PRIVATE_FOLDER_UNKNOWN;
    }
    if (!path) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return PRIVATE_FOLDER_UNKNOWN;
    }
    split_path parsed;
    LONG error = parse_path(path, &parsed);
    file_node* node = error ? nullptr : find_node(parsed, &error);
    if (!node) {
        set_last_error(static_cast<DWORD>(error));
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PRIVATE_FOLDER_MISSING
                                                                              : PRIVATE_FOLDER_UNKNOWN;
    }
    // The last name is not followed, so a link or junction, even one whose target is a sound
    // folder, is NOT_REAL; the foreign flag is looked at only for a real folder.
    if (!node->link_target.empty() || !node->directory)
        return PRIVATE_FOLDER_NOT_REAL;
    return node->foreign ? PRIVATE_FOLDER_FOREIGN : PRIVATE_FOLDER_SOUND;
}

BOOL create_private_folder(const char* path)
{
    long code = 0;
    if (injected_failure("create_private_folder", &code))
        return fail_with(code);
    if (!path)
        return fail_with(ERROR_INVALID_PARAMETER);
    split_path parsed;
    LONG error = parse_path(path, &parsed);
    if (error)
        return fail_with(error);
    // A path with no names, a drive's root, cannot be created.
    if (parsed.names.empty())
        return fail_with(ERROR_ACCESS_DENIED);
    file_node* folder = parent_folder(parsed, &error);
    if (!folder)
        return fail_with(error);
    // Anything already at the name, whether file, folder or link, refuses with
    // ERROR_ALREADY_EXISTS, and nothing is recorded then.
    auto existing = folder->children.find(parsed.names.back());
    if (existing != folder->children.end())
        return fail_with(ERROR_ALREADY_EXISTS);
    record("create directory " + ansi_to_utf8(path));
    add_child(folder, parsed.names.back(), true);
    return 1;
}

HANDLE create_admin_mutex(const char* name)
{
    long code = 0;
    if (injected_failure("create_admin_mutex", &code)) {
        set_last_error(static_cast<DWORD>(code));
        return nullptr;
    }
    // A name in user_mutexes was taken first by a standard user, so the administrator's create is
    // refused; a null name goes on to CreateMutexA, which refuses it.
    if (name && state().user_mutexes.count(name)) {
        set_last_error(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return CreateMutexA(nullptr, 0, name);
}

HANDLE lock_file_exclusively(const char* path)
{
    long code = 0;
    if (injected_failure("lock_file_exclusively", &code)) {
        set_last_error(static_cast<DWORD>(code));
        return INVALID_HANDLE_VALUE;
    }
    split_path parsed;
    LONG error = path ? parse_path(path, &parsed) : ERROR_INVALID_PARAMETER;
    // A null or unreadable path keeps its error; a path with no names gets ERROR_ACCESS_DENIED.
    file_node* folder = error || parsed.names.empty() ? nullptr : parent_folder(parsed, &error);
    if (!folder) {
        set_last_error(static_cast<DWORD>(error ? error : ERROR_ACCESS_DENIED));
        return INVALID_HANDLE_VALUE;
    }
    auto found = folder->children.find(parsed.names.back());
    file_node* file = found == folder->children.end() ? nullptr : found->second.get();
    // A folder or a link at the name is never locked, only a plain file, new or existing.
    if (file && (file->directory || !file->link_target.empty())) {
        set_last_error(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // A lock held through this call or through hold_lock_file, or the file open elsewhere, gives
    // ERROR_SHARING_VIOLATION.
    if (file && (file->lock_held || node_in_use(file))) {
        set_last_error(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    // A missing file is created, so the lock file exists while the handle lives.
    if (!file)
        file = add_child(folder, parsed.names.back(), false);
    file->lock_held = true;
    handle_entry entry{handle_kind::file, nullptr, 0, {}, 0, {}};
    const std::uintptr_t handle = add_handle(std::move(entry));
    // The path is kept by handle so that close_lock_file can find and remove the file.
    state().lock_files[handle] = ansi_to_utf8(path);
    set_last_error(ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(handle);
}

namespace sim::detail
{

// Returns false for a handle that is not a lock file, leaving the caller to try other kinds;
// otherwise the file is removed and the handle freed.
bool close_lock_file(const void* handle)
{
    machine& m = state();
    auto found = m.lock_files.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == m.lock_files.end())
        return false;
    release_lock(found->second);
    m.lock_files.erase(found);
    remove_handle(handle, handle_kind::file);
    return true;
}

void release_lock_files()
{
    machine& m = state();
    // Each close erases the first entry of lock_files, so the loop ends once all are gone.
    while (!m.lock_files.empty())
        close_lock_file(reinterpret_cast<const void*>(m.lock_files.begin()->first));
}

} // namespace sim::detail

namespace sim
{

// Stands for a mutex a standard user's process took first: the name exists for OpenMutexA and
// CreateMutexA, and create_admin_mutex refuses it.
void create_user_mutex(const std::string& name)
{
    create_mutex(name);
    state().user_mutexes.insert(utf8_to_ansi(name));
}

void add_link(const std::string& path, const std::string& target, bool folder)
{
    // Parent folders are made first; anything already standing at path throws.
    add_directory(parent_of(path));
    file_node* parent = helper_node_as_is(parent_of(path));
    split_path parsed;
    parse_utf8_path(path, &parsed, false, true);
    if (!parent || parent->children.count(parsed.names.back()))
        throw std::invalid_argument("sim files: something stands at " + path);
    // folder makes the link node count as a directory.
    add_child(parent, parsed.names.back(), folder)->link_target = target;
}

bool is_link(const std::string& path)
{
    const file_node* node = helper_node_as_is(path);
    return node && !node->link_target.empty();
}

void set_foreign(const std::string& path, bool foreign)
{
    file_node* node = helper_node_as_is(path);
    // The flag set here is what check_private_folder reports as FOREIGN.
    if (!node)
        throw std::invalid_argument("sim files: nothing at " + path);
    node->foreign = foreign;
}

void hold_lock_file(const std::string& path)
{
    // Stands for another holder of the lock file: the file is created and marked held, so
    // lock_file_exclusively on it fails with ERROR_SHARING_VIOLATION.
    add_file(path);
    helper_node_as_is(path)->lock_held = true;
}

void release_lock_file(const std::string& path)
{
    // Ends such a hold by removing the held file; a file that holds no lock is left.
    release_lock(path);
}

bool is_foreign(const std::string& path)
{
    const file_node* node = helper_node_as_is(path);
    return node && node->foreign;
}

} // namespace sim

} // namespace platform
