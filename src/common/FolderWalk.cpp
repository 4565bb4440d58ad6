// Walks a path from the root through descriptors, judging each link met and making missing folders without races.
#include "FolderWalk.h"

#include "UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using FolderWalk::kMostLinks;
// How often a name that appeared between our look and our mkdirat is looked at again.
constexpr int kMostRaces = 8;

std::function<void(int, const std::string&)>& MadeFolderSeam()
{
    static std::function<void(int, const std::string&)> seam;
    return seam;
}

using FolderWalk::Joined;
using FolderWalk::ParentOf;

// Puts the names of path in front of those still to walk.
void PushNames(std::deque<std::string>& names, const std::string& path)
{
    std::vector<std::string> parts;
    for (std::size_t from = 0; from <= path.size();) {
        const auto slash = std::min(path.find('/', from), path.size());
        if (slash > from)
            parts.push_back(path.substr(from, slash - from));
        from = slash + 1;
    }
    names.insert(names.begin(), parts.begin(), parts.end());
}

class Walk {
public:
    explicit Walk(const FolderWalk::Options& options) : options_(options) {}

    FolderWalk::Result Run(const std::string& folder)
    {
        std::string start = folder;
        if (start.empty() || start.front() != '/') {
            char* cwd = ::getcwd(nullptr, 0);
            if (cwd == nullptr)
                return Failed(folder);
            start = std::string(cwd) + "/" + start;
            std::free(cwd);
        }
        PushNames(names_, start);
        if (!ToRoot())
            return Done();
        while (!names_.empty()) {
            const std::string name = names_.front();
            names_.pop_front();
            if (!Step(name))
                return Done();
        }
        // A descriptor that can be read and synced, not just a place.
        result_.fd = ::openat(current_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (result_.fd < 0)
            return Failed(resolved_);
        result_.resolved = resolved_;
        return result_;
    }

private:
    FolderWalk::Result Failed(const std::string& path)
    {
        result_.fault = path + " cannot be resolved: " + std::strerror(errno);
        return Done();
    }

    FolderWalk::Result Done()
    {
        result_.fd = -1;
        return result_;
    }

    bool Fault(const std::string& path)
    {
        Failed(path);
        return false;
    }

    bool ToRoot()
    {
        current_.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        resolved_ = "/";
        if (current_.Get() < 0)
            return Fault("/");
        return Judged(current_.Get(), "/");
    }

    // Whether the folder open as fd may hold what the walk is after.
    bool Judged(int fd, const std::string& path)
    {
        if (!options_.ownFoldersOnly)
            return true;
        struct stat info {};
        if (::fstat(fd, &info) != 0)
            return Fault(path);
        if (info.st_uid == options_.user || info.st_uid == 0)
            return true;
        result_.fault = path + " belongs to user " + std::to_string(info.st_uid) +
                        (options_.user == 0
                             ? ", not to root: root makes and uses no folder of its own among another user's "
                               "folders (a home kept by su without -, or by sudo -E)"
                             : ", neither the running user nor root: nothing is made or used beneath it");
        return false;
    }

    // Makes name in the current folder, 0700; answers the made folder's descriptor, or -1 with
    // errno set (EEXIST when something took the name first).
    int Make(const std::string& name)
    {
        if (::mkdirat(current_.Get(), name.c_str(), 0700) != 0)
            return -1;
        if (const auto& seam = MadeFolderSeam())
            seam(current_.Get(), name);
        // Whatever now stands at the name: a link or a file swapped in is not opened, and a
        // folder that is not the one made here is not ours to change.
        UniqueFd made(::openat(current_.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (made.Get() < 0 || ::fstat(made.Get(), &info) != 0)
            return -1;
        if (info.st_uid != ::geteuid()) {
            errno = EPERM;
            return -1;
        }
        // mkdirat's mode is narrowed by the umask only, never widened: set it outright.
        if (::fchmod(made.Get(), 0700) != 0)
            return -1;
        return made.Release();
    }

    bool Step(const std::string& name)
    {
        if (name == ".")
            return true;
        if (name == "..") {
            UniqueFd up(::openat(current_.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (up.Get() < 0)
                return Fault(resolved_);
            current_.Reset(up.Release());
            resolved_ = ParentOf(resolved_);
            return true;
        }
        const std::string path = Joined(resolved_, name);
        UniqueFd next(::openat(current_.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.Get() < 0 && errno == ENOENT && options_.missing == FolderWalk::Missing::MakePrivate) {
            next.Reset(Make(name));
            if (next.Get() < 0 && errno == EEXIST && ++races_ <= kMostRaces) {
                names_.push_front(name);
                return true;
            }
        }
        struct stat info {};
        if (next.Get() < 0 || ::fstat(next.Get(), &info) != 0)
            return Fault(path);
        if (S_ISLNK(info.st_mode))
            return FollowLink(next.Get(), info, path);
        if (!S_ISDIR(info.st_mode)) {
            errno = ENOTDIR;
            return Fault(path);
        }
        if (!Judged(next.Get(), path))
            return false;
        current_.Reset(next.Release());
        resolved_ = path;
        return true;
    }

    bool FollowLink(int link, const struct stat& info, const std::string& path)
    {
        if (info.st_uid != options_.user && info.st_uid != 0) {
            result_.fault = path + " is a link of user " + std::to_string(info.st_uid) +
                            ", neither the running user nor root, who could point it elsewhere at any time";
            return false;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(link, "", target, sizeof target - 1);
        if (n <= 0 || ++links_ > kMostLinks) {
            errno = n <= 0 ? errno : ELOOP;
            return Fault(path);
        }
        const std::string named(target, static_cast<std::size_t>(n));
        if (named.front() == '/' && !ToRoot())
            return false;
        PushNames(names_, named);
        return true;
    }

    const FolderWalk::Options options_;
    FolderWalk::Result result_;
    std::deque<std::string> names_;
    UniqueFd current_;
    std::string resolved_;
    int links_ = 0;
    int races_ = 0;
};

} // namespace

namespace FolderWalk {

std::string ParentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Joined(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

Result Open(const std::string& folder, const Options& options) { return Walk(options).Run(folder); }

void SetMadeFolderSeam(std::function<void(int parent, const std::string& name)> seam)
{
    MadeFolderSeam() = std::move(seam);
}

} // namespace FolderWalk
