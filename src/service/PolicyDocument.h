// The policy document as served, held once in memory and shared by every connection that is receiving it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct statx;

// "policy.xml" when it holds 1 byte or more, else the Policy setting, looked up for every
// request: one statx of the file tells whether the copy in memory still matches it (same
// file, size, change and modification times), so an edit counts from the very next request
// and a changed file is read once, not once per request. A request reads the file at most
// once, so a large policy blocks the loop for one read at the most.
//
// The limit: a rewrite that keeps the size and lands within the same tick of the file time
// stamps as the change before it leaves all of them alike. A copy read less than two seconds
// after the file's last change is therefore read again, at most once a second, until a read
// comes two seconds after the change; such a rewrite is served within a second.
class PolicyDocument {
public:
    // Opens the file at path for reading: a descriptor the document closes, or -1 with errno
    // set.
    using Opener = std::function<int(const std::string& path)>;
    // Now, in nanoseconds since the epoch: the clock the file time stamps follow.
    using Clock = std::function<std::int64_t()>;
    // Hears why the file could not be read (the owner writes it to its error log).
    using Reporter = std::function<void(const std::string& description)>;

    // An opener or clock left empty opens without waiting and reads the real-time clock; a
    // reporter left empty hears nothing.
    PolicyDocument(Opener opener, Clock clock, Reporter reporter);

    // The reply to a policy request: the document and its NUL. A file that exists but cannot
    // be read gives the NUL alone, and the failure is reported; nothing of it is kept, so the
    // next request reads the file again. A file that changed while it was read gives the copy
    // held from before that change (the NUL alone, reported, when none is held); it is read
    // again a second later, so a file written slowly is not read for every request meanwhile.
    std::shared_ptr<const std::string> Reply(const std::string& path, const std::string& setting);

private:
    struct Identity {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t changed = 0, modified = 0;  // nanoseconds since the epoch
        bool operator==(const Identity&) const = default;
    };
    enum class ReadOutcome { Read, NoContent, Changed, Failed };
    struct FileRead {
        ReadOutcome outcome = ReadOutcome::Failed;
        std::string bytes;  // the content and its NUL when Read, else why it could not be used
        Identity identity;  // of the file the bytes came from
    };

    static Identity IdentityOf(const struct statx& info);
    std::shared_ptr<const std::string> FromSetting(const std::string& setting);
    FileRead ReadFile(const std::string& path) const;
    // The copy still held somewhere with these very bytes, or a new one.
    std::shared_ptr<const std::string> Shared(std::string bytes);

    Opener opener_;
    Clock clock_;
    Reporter reporter_;
    Identity fileIdentity_ {};
    std::shared_ptr<const std::string> fromFile_;
    // A file changed within the clock granularity of its time stamps may change again with
    // the same stamps: such a copy is read again once a second has passed since readAt_.
    bool fileCopyUncertain_ = true;
    // The last read changed under it (a writer at work): the copy held is served, and the
    // file read again once a second has passed since readAt_.
    bool lastReadOvertaken_ = false;
    std::int64_t readAt_ = 0;  // the clock at the last read that was kept or overtaken
    // Every copy of the file handed out: a copy read again while connections still send the
    // last one is that one as long as the bytes are the same.
    std::vector<std::weak_ptr<const std::string>> copies_;
    std::string settingText_;
    std::shared_ptr<const std::string> fromSetting_;
};
