// heapmark-check's way into a run's own /tmp: it enters a mount namespace,
// makes the binds it is given, in order (heapmark-check gives the real /tmp,
// where the links in the run's private directory lead, and the entry of /tmp
// that holds its own directory), binds that directory over /tmp, and then
// becomes the checker by exec, so that the run's pid, process group, status
// and signals are the checker's own and its arguments and environment are as
// given.
//
//   private-tmp PRIVATE CWD [SOURCE TARGET]... -- CHECKER [ARGS...]
//
// heapmark-check could do the same between fork and exec in Python, but a
// fork of the Python process costs several times a spawn of this program,
// and a map is thousands of runs.
//
// Exit status 125 when the namespace cannot be made (heapmark-check tries
// once, before the first run, and falls back if so); 126 or 127 when the
// checker cannot be run, as a shell says.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool write_file(const char* path, const char* text)
{
    FILE* file = std::fopen(path, "w");
    if (file == nullptr)
        return false;
    bool written = std::fputs(text, file) >= 0;
    return std::fclose(file) == 0 && written;
}

int fail(const char* what)
{
    std::fprintf(stderr, "heapmark-check: private /tmp: %s: %s\n", what, std::strerror(errno));
    return 125;
}

// Without the right to make a mount namespace as it is, through a user
// namespace that maps the user and group to themselves.
bool enter_namespace()
{
    if (unshare(CLONE_NEWNS) == 0)
        return true;
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    char uid_map[64];
    char gid_map[64];
    std::snprintf(uid_map, sizeof uid_map, "%u %u 1", static_cast<unsigned>(uid), static_cast<unsigned>(uid));
    std::snprintf(gid_map, sizeof gid_map, "%u %u 1", static_cast<unsigned>(gid), static_cast<unsigned>(gid));
    return write_file("/proc/self/setgroups", "deny") && write_file("/proc/self/uid_map", uid_map) &&
           write_file("/proc/self/gid_map", gid_map);
}

} // namespace

int main(int argc, char** argv)
{
    int separator = 3;
    while (separator < argc && std::strcmp(argv[separator], "--") != 0)
        separator += 2;
    if (argc < 4 || separator >= argc - 1) {
        std::fputs("usage: private-tmp PRIVATE CWD [SOURCE TARGET]... -- CHECKER [ARGS...]\n", stderr);
        return 125;
    }
    const char* private_dir = argv[1];
    const char* cwd = argv[2];
    if (!enter_namespace())
        return fail("unshare");
    // Nothing mounted here reaches the machine's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("mount --make-rprivate /");
    // A bind that fails (an entry gone since heapmark-check listed it) is left out.
    for (int i = 3; i + 1 < separator; i += 2)
        mount(argv[i], argv[i + 1], nullptr, MS_BIND | MS_REC, nullptr);
    if (mount(private_dir, "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return fail("bind over /tmp");
    // The working directory is looked up again, in the new /tmp.
    if (chdir(cwd) != 0)
        return fail(cwd);
    char** checker = argv + separator + 1;
    execvp(checker[0], checker);
    int error = errno;
    std::fprintf(stderr, "heapmark-check: cannot run %s: %s\n", checker[0], std::strerror(error));
    return error == ENOENT ? 127 : 126;
}
