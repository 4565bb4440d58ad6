// The policy document as served, held once in memory and shared by every connection that is receiving it.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

// "policy.xml" when it holds 1 byte or more, else the Policy setting, looked up for every
// request: one statx of the file tells whether the copy in memory still matches it (same
// file, size, change and modification times), so an edit counts from the very next request
// without reading the file again each time.
class PolicyDocument {
public:
    // The reply to a policy request: the document and its NUL. A file that exists but cannot
    // be read gives the NUL alone.
    std::shared_ptr<const std::string> Reply(const std::string& path, const std::string& setting);

private:
    struct Identity {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t changed = 0, modified = 0;  // nanoseconds since the epoch
        bool operator==(const Identity&) const = default;
    };

    Identity fileIdentity_ {};
    std::shared_ptr<const std::string> fromFile_;
    // A file changed within the clock granularity of its time stamps may change again with
    // the same stamps: such a copy is read again at the next request.
    bool fileCopyUncertain_ = true;
    std::string settingText_;
    std::shared_ptr<const std::string> fromSetting_;
};
