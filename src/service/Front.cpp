// A front's admission, its activity lines and counters, and the sweep of its idle clients.
#include "Front.h"

#include "GatewardenError.h"

#include <unistd.h>

namespace {


// Most clients taken from one listening socket in one pass of the loop, as the policy port.
constexpr int kAcceptsPerPass = 32;

// Gives the words of a passed client's ending line; nullptr for Stopped, Failed and None, which
// OnSessionOver takes as "write no ending line".
const char* EndingWords(FrontSession::Ending ending)
{
    switch (ending) {
    case FrontSession::Ending::Finished:
        return "Ended";
    case FrontSession::Ending::ClientReset:
        return "Reset By Client";
    case FrontSession::Ending::ServerReset:
        return "Reset By Game Server";
    case FrontSession::Ending::Timeout:
        return "Timeout";
    case FrontSession::Ending::Stopped:
    case FrontSession::Ending::Failed:
    case FrontSession::Ending::None:
        break;
    }
    return nullptr;
}

} // namespace

// The listener is handed a callback bound to this front: each listening socket that becomes
// readable reaches OnRequest with its index.
Front::Front(FrontHost& host, FrontSetting setting, FrontRoute route, FrontTally& tally)
    : host_(host), setting_(std::move(setting)), route_(std::move(route)), tally_(tally),
      listener_(host.Loop(), [this](std::size_t socket) { OnRequest(socket); })
{
}

Front::~Front()
{
    listener_.Close();
    // Whatever clients are left go with the front, without a word to anyone.
    places_.clear();
}

// Takes effect from the next Admit, which hands route_ to each new session's Begin.
void Front::SetRoute(FrontSetting setting, FrontRoute route)
{
    setting_ = std::move(setting);
    route_ = std::move(route);
}

// line_ is rebuilt with assign, so its storage is reused from line to line; an empty peer leaves
// out the parenthesised part.
void Front::WriteLine(std::string_view what, const std::string& peer)
{
    line_.assign(" : Front ").append(std::to_string(setting_.port)).append(" ").append(what);
    if (!peer.empty())
        line_.append(" (").append(peer).append(")");
    host_.WriteActivity(line_);
}

// Clears failure_ and closes any earlier listener first, so Open can be called again on the same
// front. A failed open is caught and reported, and tally_.listening follows IsOpen, so the front
// then exists without listening.
void Front::Open(std::vector<int> passed)
{
    failure_.clear();
    listener_.Close();
    listener_.SetPort(setting_.port);
    listener_.SetAddresses(setting_.listenAddress.empty() ? std::vector<std::string>() : std::vector {setting_.listenAddress});
    // Never the bind helper: it binds the policy port alone. A port below 1024 comes from
    // root or from a socket the service manager passed (FileDescriptorName=front-PORT).
    if (!passed.empty())
        listener_.Adopt(passed);
    try {
        listener_.Open();
    } catch (const std::exception& failure) {
        failure_ = failure.what();
        host_.Trap().Report("OpenFrontPort", "front " + std::to_string(setting_.port) + ": " + failure_);
    }
    tally_.listening = listener_.IsOpen();
}

// Clients held go on; once the last one ends, OnSessionOver sees the listener closed and calls
// OnFrontEmpty.
void Front::StopListening()
{
    listener_.Close();
    tally_.listening = false;
}

// Only sessions still in a place count: OnSessionOver adds an ended session's bytes to the tally
// and empties its place, so no byte is counted both here and in tally_.
std::uint64_t Front::LiveToServer() const
{
    std::uint64_t total = 0;
    for (const Place& place : places_)
        if (place.session)
            total += place.session->ToServer();
    return total;
}

std::uint64_t Front::LiveToClient() const
{
    std::uint64_t total = 0;
    for (const Place& place : places_)
        if (place.session)
            total += place.session->ToClient();
    return total;
}

void Front::OnRequest(std::size_t socket)
{
    host_.Trap().Run("FrontAccept", [&] {
        // At most kAcceptsPerPass (32) clients per call; more waiting are reported again by the
        // level-triggered loop, and an empty result means nobody is waiting.
        for (int round = 0; round < kAcceptsPerPass; ++round) {
            std::optional<Listener::Accepted> accepted;
            try {
                accepted = listener_.Accept(socket);
            } catch (const GatewardenError&) {
                // Lost, or waiting in the backlog while descriptors are short (the sweep
                // resumes accepting).
                return;
            }
            if (!accepted)
                return;
            Admit(std::move(*accepted));
        }
    });
}

void Front::Refuse(const std::string& peer, const char* why)
{
    ++tally_.refused;
    WriteLine(std::string("Refused - ") + why, peer);
}

// Checks run in order: total cap, descriptor reservation, then the per-address cap, whose refusal
// must give back both the place and the reservation taken just before.
void Front::Admit(Listener::Accepted accepted)
{
    const FrontRules& rules = host_.Rules();
    if (live_ >= rules.mostConnections)
        return Refuse(accepted.peer, "Too Many Connections");
    if (!host_.ReserveDescriptors())
        return Refuse(accepted.peer, "No Available Socket");
    std::int32_t index = 0;
    // Freed places are reused last-in first-out; otherwise one is appended. As places_ starts with
    // one unused entry, the first new index is 1, and the ledger is grown to match.
    if (!freePlaces_.empty()) {
        index = freePlaces_.back();
        freePlaces_.pop_back();
    } else {
        index = static_cast<std::int32_t>(places_.size());
        places_.emplace_back();
        addresses_.Grow(places_.size());
    }
    // The ledger's test counts a place only while its session exists and its client has not gone.
    const bool withinCap = addresses_.Admit(index, accepted.peer, rules.maxPerAddress, [this](std::int32_t place) {
        const auto& session = places_[static_cast<std::size_t>(place)].session;
        return session && !session->ClientGone();
    });
    if (!withinCap) {
        freePlaces_.push_back(index);
        host_.ReleaseDescriptors();
        return Refuse(accepted.peer, "Too Many Connections From Address");
    }
    Place& place = places_[static_cast<std::size_t>(index)];
    place.session = std::make_unique<FrontSession>(*this, index, std::move(accepted.fd), accepted.peer);
    place.activity = 0;
    place.idleSweeps = 0;
    ++live_;
    tally_.connected = live_;
    // May end it at once (no game server to connect to): the session is buried, not gone.
    place.session->Begin(rules.wait, route_);
}

void Front::OnPolicyAnswered(FrontSession& session)
{
    ++tally_.policy;
    WriteLine("Policy Requested", session.Peer());
}

void Front::OnPassed(FrontSession& session)
{
    ++tally_.passed;
    WriteLine("Passed To " + session.Route().text, session.Peer());
}

void Front::OnGameServerFailed(FrontSession& session, const std::string& why)
{
    ++tally_.gameServerFailed;
    // The client is not named: while the game server is down, every client gives the same
    // line, which the error log counts instead of repeating.
    host_.Trap().Report("FrontConnect", "front " + std::to_string(setting_.port) + ": game server " + session.Route().text + ": " + why);
    WriteLine("Game Server Unavailable - " + session.Route().text, session.Peer());
}

void Front::OnSessionOver(FrontSession& session)
{
    // Ignores a session whose place no longer holds it, such as a second report after its place
    // was emptied.
    const auto at = static_cast<std::size_t>(session.Index());
    if (at >= places_.size() || places_[at].session.get() != &session)
        return;
    // Bytes move into the tally before the place is emptied, so LiveToServer plus the tally stays
    // continuous.
    tally_.toServer += session.ToServer();
    tally_.toClient += session.ToClient();
    const FrontSession::Ending ending = session.HowItEnded();
    if (session.WasPassed()) {
        if (const char* words = EndingWords(ending))
            WriteLine(std::string(words) + " - Client Sent " + std::to_string(session.ToServer()) + ", Server Sent " +
                          std::to_string(session.ToClient()),
                      session.Peer());
    } else if (session.WasAnswered() && ending == FrontSession::Ending::Timeout) {
        WriteLine("Timeout", session.Peer());
    }
    addresses_.Forget(session.Index());
    host_.ReleaseDescriptors();
    freePlaces_.push_back(session.Index());
    --live_;
    tally_.connected = live_;
    // Bury keeps the session alive until the running handler returns, so a session reporting its
    // own end is not destroyed under itself.
    host_.Bury(std::move(places_[at].session));
    if (live_ == 0 && !listener_.IsOpen())
        host_.OnFrontEmpty(*this);
}

// Resume comes first so accepting restarts after a descriptor shortage. idleSweeps counts
// consecutive sweeps with unchanged Activity(): with idleSeconds 60, a passed client ends on the
// sixtieth still sweep. An idleSeconds of 0 turns that limit off; the answered limit is at least
// 1. Other phases never time out here.
void Front::Sweep()
{
    listener_.Resume();
    const FrontRules& rules = host_.Rules();
    for (Place& place : places_) {
        if (!place.session)
            continue;
        FrontSession& session = *place.session;
        const std::uint64_t activity = session.Activity();
        place.idleSweeps = activity == place.activity ? place.idleSweeps + 1 : 0;
        place.activity = activity;
        const FrontSession::Phase phase = session.CurrentPhase();
        const bool passedIdle = phase == FrontSession::Phase::Passing && rules.idleSeconds > 0 &&
                                place.idleSweeps >= rules.idleSeconds;
        const bool answeredIdle = phase == FrontSession::Phase::Answered &&
                                  place.idleSweeps >= (rules.answeredTimeoutSeconds < 1 ? 1 : rules.answeredTimeoutSeconds);
        if (passedIdle || answeredIdle)
            session.End(FrontSession::Ending::Timeout);
    }
}

// Stopped has no entry in EndingWords, so an ending passed client writes no line. OnSessionOver
// only empties places and never resizes places_, so this loop stays valid if End leads there.
void Front::EndAll()
{
    for (Place& place : places_)
        if (place.session)
            place.session->End(FrontSession::Ending::Stopped);
}
