/*
 * Sends DNS requests to one configured server and reads the answers. Exchange resends one request
 * under a single ID until an answer comes or its tries run out, and moves to TCP when the UDP
 * answer is truncated. QueryMany keeps up to `window` questions in flight on one UDP socket. It
 * gives each retry a fresh ID and maps every live ID back to its question. Truncated answers wait
 * until the UDP loop ends and are then asked again over TCP, one at a time. Each wait is cut into
 * short slices so a cancel is seen quickly.
 */
#include "dns/client.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include "dns/reader.h"
#include "dns/writer.h"
#include "net/tcp.h"

namespace ndirt::dns {

namespace {

using Clock = std::chrono::steady_clock;
// The TC bit of the header flags word; an answer carrying it is asked again over TCP.
constexpr uint16_t kFlagTruncated = 0x0200;
constexpr int kSliceMs = 50;  // the longest wait between looks at the cancel

// Reads the ID from the first two header bytes, big-endian; the caller must ensure at least two
// bytes exist.
uint16_t IdOf(const std::vector<uint8_t>& m) { return static_cast<uint16_t>((m[0] << 8) | m[1]); }

// Serialised with a 512-byte limit; QueryMany counts an empty result as a failed send.
std::vector<uint8_t> QueryWire(const Question& q, uint16_t id) {
    Message m;
    m.id = id;
    m.questions.push_back(q);
    return Serialize(m, 512);
}

}  // namespace

const char* ClientStatusText(ClientStatus s) {
    switch (s) {
        case ClientStatus::kOk: return "ok";
        case ClientStatus::kNoAnswer: return "no answer";
        case ClientStatus::kMalformed: return "malformed answer";
        case ClientStatus::kSocketError: return "socket error";
    }
    return "?";
}

// Checks run in order: the message parses, it is a response, and its ID matches. Without a
// question, any question section passes; with one, the answer must carry exactly one question that
// matches its name, type and class.
bool AcceptAnswer(const uint8_t* wire, size_t size, uint16_t request_id, const Question* question, Message* out) {
    if (ParseMessage(wire, size, out) != Status::kOk) return false;
    if (!out->IsResponse() || out->id != request_id) return false;
    if (!question) return true;
    if (out->questions.size() != 1) return false;
    const Question& got = out->questions[0];
    return got.name == question->name && got.type == question->type && got.klass == question->klass;
}

Client::Client(const ServerAddress& server, const net::Ipv4& bind, const ClientOptions& options)
    : server_(server), bind_(bind), options_(options), rng_(std::random_device{}()) {}

uint16_t Client::NewId() { return static_cast<uint16_t>(rng_()); }

bool Client::Open(net::UdpSocket* sock) { return sock->Open(bind_, 0, false); }

Answer Client::Exchange(const std::vector<uint8_t>& request) {
    Answer a;
    net::UdpSocket sock;
    // Fewer than 12 bytes cannot be a DNS header, so there is no ID to match; this is reported as
    // a socket error.
    if (request.size() < 12 || !Open(&sock)) return a.status = ClientStatus::kSocketError, a;
    const uint16_t id = IdOf(request);
    std::vector<uint8_t> buf(65536);
    bool malformed = false;
    // Every try resends the same bytes under the same ID, so a late answer to an earlier try still
    // matches. Only the deadline restarts per try.
    for (int t = 0; t < options_.tries && !Cancelled(); ++t) {
        if (!sock.SendTo(request.data(), request.size(), server_.ip, server_.port)) return a.status = ClientStatus::kSocketError, a;
        ++sent_;
        const auto deadline = Clock::now() + std::chrono::milliseconds(options_.timeout_ms);
        std::vector<bool> ready;
        while (Clock::now() < deadline && !Cancelled()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // The wait is capped at 50 ms so Cancelled is asked again soon. RecvFrom then drains
            // everything waiting before the next wait.
            net::WaitReadable({&sock}, static_cast<int>(std::min<int64_t>(left, kSliceMs)), &ready);
            net::Ipv4 from;
            uint16_t port = 0;
            for (int got; (got = sock.RecvFrom(buf.data(), buf.size(), &from, &port)) >= 0;) {
                if (from != server_.ip || port != server_.port) continue;
                Message m;
                if (!AcceptAnswer(buf.data(), static_cast<size_t>(got), id, nullptr, &m)) {
                    // A bad datagram only marks the result: a later good answer still wins, and
                    // kMalformed is reported only if the tries run out.
                    malformed = true;
                    continue;
                }
                // The truncated answer is discarded. The same request and ID go over TCP, which
                // gets a fresh full budget.
                if (m.flags & kFlagTruncated) return OverTcp(request, id);
                a.status = ClientStatus::kOk;
                a.message = std::move(m);
                a.wire.assign(buf.begin(), buf.begin() + got);
                return a;
            }
        }
    }
    a.status = malformed ? ClientStatus::kMalformed : ClientStatus::kNoAnswer;
    return a;
}

Answer Client::OverTcp(const std::vector<uint8_t>& request, uint16_t id) {
    Answer a;
    net::IoResult r;
    const std::string bind = bind_ == net::Ipv4{} ? std::string() : net::Ipv4ToString(bind_);
    // One budget covers connect, write and read: 800 ms × 3 tries = 2400 ms by default. left()
    // clamps at zero.
    const int total = options_.timeout_ms * options_.tries;
    const auto deadline = Clock::now() + std::chrono::milliseconds(total);
    auto left = [&] {
        return static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    };
    net::TcpSocket s = net::TcpSocket::Connect(server_.Text(), total, &r, [this] { return !Cancelled(); }, bind);
    // A failed connect returns the default Answer, that is kNoAnswer.
    if (!s.Valid()) return a;
    const uint8_t len[2] = {static_cast<uint8_t>(request.size() >> 8), static_cast<uint8_t>(request.size())};
    const net::IoPart parts[2] = {{len, 2}, {request.data(), request.size()}};
    ++sent_;
    // std::max(1, left()) keeps the time-out at 1 ms or more even once the deadline has passed.
    if (s.WriteAll(parts, 2, kSliceMs * 4, std::max(1, left())) != net::IoResult::Ok) return a;
    // Waits for the answer in short slices, so that a cancel is seen at once.
    auto wait = [&] {
        while (!Cancelled() && left() > 0) {
            if (s.WaitReadable(std::min(left(), kSliceMs)) == net::IoResult::Ok) return true;
        }
        return false;
    };
    uint8_t got_len[2] = {};
    if (!wait() || s.ReadExact(got_len, 2, std::max(1, std::min(left(), kSliceMs * 4))) != net::IoResult::Ok) return a;
    // The two-byte prefix gives the answer's length: bytes 0x01 0x2C mean 300. A zero length ends
    // up as kMalformed below.
    std::vector<uint8_t> wire((size_t{got_len[0]} << 8) | got_len[1]);
    // Each read is bounded by one slice. A timeout keeps the bytes read so far (`got`) and loops.
    // Ok means the buffer is full, and any other result gives up with kNoAnswer.
    for (size_t have = 0; have < wire.size();) {
        size_t got = 0;
        if (!wait()) return a;
        const auto res = s.ReadExact(wire.data() + have, wire.size() - have, std::max(1, std::min(left(), kSliceMs)), &got);
        have += got;
        if (res == net::IoResult::Ok) break;
        if (res != net::IoResult::Timeout) return a;
    }
    if (wire.empty() || !AcceptAnswer(wire.data(), wire.size(), id, nullptr, &a.message)) return a.status = ClientStatus::kMalformed, a;
    a.status = ClientStatus::kOk;
    a.wire = std::move(wire);
    return a;
}

std::vector<Answer> Client::QueryMany(const std::vector<Question>& questions) {
    std::vector<Answer> answers(questions.size());
    net::UdpSocket sock;
    if (!Open(&sock)) {
        for (auto& a : answers) a.status = ClientStatus::kSocketError;
        return answers;
    }
    // A question in flight: its tries' IDs stay valid until it gives up.
    struct InFlight {
        int tries = 0;
        Clock::time_point retry_at, give_up;
        std::vector<uint16_t> ids;
    };
    std::map<size_t, InFlight> flight;  // question index -> its tries
    std::map<uint16_t, size_t> ids;     // every live query ID -> question index
    std::vector<size_t> truncated;
    size_t next = 0;
    std::vector<uint8_t> buf(65536);
    const auto per_try = std::chrono::milliseconds(options_.timeout_ms);
    auto send = [&](size_t index) {
        // An ID is never shared by two live tries, so each answer maps to exactly one question.
        uint16_t id = NewId();
        while (ids.count(id)) id = NewId();
        auto wire = QueryWire(questions[index], id);
        if (wire.empty() || !sock.SendTo(wire.data(), wire.size(), server_.ip, server_.port)) return false;
        ++sent_;
        const auto now = Clock::now();
        InFlight& f = flight[index];
        // give_up is set only on the first try (default 2400 ms after it). retry_at moves 800 ms
        // past each send.
        if (f.tries++ == 0) f.give_up = now + per_try * options_.tries;
        f.retry_at = now + per_try;
        f.ids.push_back(id);
        ids[id] = index;
        return true;
    };
    auto finish = [&](size_t index) {
        auto it = flight.find(index);
        if (it == flight.end()) return;
        for (uint16_t id : it->second.ids) ids.erase(id);
        flight.erase(it);
    };
    std::vector<bool> ready;
    while ((next < questions.size() || !flight.empty()) && !Cancelled()) {
        while (next < questions.size() && flight.size() < options_.window) {
            const size_t index = next++;
            if (!send(index)) {
                answers[index].status = ClientStatus::kSocketError;
                finish(index);
            }
        }
        // A short 20 ms wait keeps new sends, retries and the cancel check moving.
        net::WaitReadable({&sock}, 20, &ready);
        net::Ipv4 from;
        uint16_t port = 0;
        for (int got; (got = sock.RecvFrom(buf.data(), buf.size(), &from, &port)) >= 0;) {
            // Fewer than two bytes cannot hold an ID.
            if (from != server_.ip || port != server_.port || got < 2) continue;
            const uint16_t id = static_cast<uint16_t>((buf[0] << 8) | buf[1]);
            auto it = ids.find(id);
            if (it == ids.end()) continue;
            const size_t index = it->second;
            Answer& a = answers[index];
            if (!AcceptAnswer(buf.data(), static_cast<size_t>(got), id, &questions[index], &a.message)) {
                a.status = ClientStatus::kMalformed;  // kept unless a good answer follows on a retry
                continue;
            }
            if (a.message.flags & kFlagTruncated) {
                truncated.push_back(index);
            } else {
                a.status = ClientStatus::kOk;
                a.wire.assign(buf.begin(), buf.begin() + got);
            }
            // Finishing drops all of the question's IDs, so a duplicate or late answer to another
            // try is ignored at the lookup.
            finish(index);
        }
        const auto now = Clock::now();
        std::vector<size_t> given_up, again;
        // Indices are collected first because finish and send change `flight`, which this loop
        // walks.
        for (auto& [index, f] : flight) {
            if (now >= f.give_up) {
                given_up.push_back(index);
            } else if (now >= f.retry_at && f.tries < options_.tries) {
                again.push_back(index);
            }
        }
        for (size_t index : given_up) finish(index);
        // A failed resend leaves retry_at in the past and does not count as a try. The question is
        // sent again on the next pass, until give_up.
        for (size_t index : again) send(index);
    }
    // Each truncated question goes over TCP under a new ID. Its whole answer is replaced by the
    // TCP result, and a cancel leaves the rest as recorded.
    for (size_t index : truncated) {
        if (Cancelled()) break;
        const uint16_t id = NewId();
        answers[index] = OverTcp(QueryWire(questions[index], id), id);
        // OverTcp checks no question, so the question name is compared here.
        if (answers[index].status == ClientStatus::kOk && !(answers[index].message.questions.size() == 1 &&
                                                             answers[index].message.questions[0].name == questions[index].name)) {
            answers[index].status = ClientStatus::kMalformed;
        }
    }
    return answers;
}

}  // namespace ndirt::dns
