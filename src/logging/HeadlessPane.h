// The console pane without a window: each line goes to standard output, and never blocks the server.
#pragma once

#include "ConsolePane.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace logging {

class HeadlessPane : public ConsolePane {
public:
    enum class Lines { All, BannersOnly };
    // Writes to fd (standard output by default); the descriptor stays open afterwards.
    // BannersOnly passes on only the start and stop banners (" : --- "), for an output that
    // a journal keeps beside the activity log, which holds every line anyway.
    explicit HeadlessPane(int fd = 1, Lines lines = Lines::All);
    ~HeadlessPane() override;
    HeadlessPane(const HeadlessPane&) = delete;
    HeadlessPane& operator=(const HeadlessPane&) = delete;

    // The characters a window's pane would hold now, so the pane's size bound still applies.
    std::size_t Length() const override { return held_; }
    void Clear() override { held_ = 0; }
    // Each CR LF-ended line leaves as one LF-ended line. A line that cannot be written at
    // once is dropped; one that was cut off midway is still ended, so lines never run together.
    void Append(const std::string& text) override;
    // Nothing for /dev/null or a closed output; beside a journal, only texts with a banner.
    bool Shows(std::string_view text) const override;
    void ShowEnd() override {}
    // Lines gathered meanwhile leave in one write on Release (nested pairs count).
    void Gather() override { ++gathering_; }
    void Release() override;
    void Flush() override;

private:
    enum class Mode { Drop, OwnNonBlocking, Socket, Polled, Plain };

    std::size_t TryWrite(const char* data, std::size_t size);
    // Writes whole LF-ended lines; a line cut off by a full reader is still ended.
    void WriteLines(const std::string& lines);

    int fd_ = -1;
    bool ownFd_ = false;
    Mode mode_ = Mode::Drop;
    Lines lines_ = Lines::All;
    std::size_t held_ = 0;
    bool owesLineEnd_ = false;
    int gathering_ = 0;
    std::string gathered_;
    // Most bytes of the gathering buffer kept for the next pass once its lines are written.
    static constexpr std::size_t kKeptBuffer = 64u << 10;
};

} // namespace logging
