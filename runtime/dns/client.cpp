#include "dns/client.h"

#include <chrono>
#include <map>
#include <random>

#include "dns/reader.h"
#include "dns/writer.h"
#include "net/tcp.h"

namespace ndirt::dns {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kFlagTruncated = 0x0200;

uint16_t IdOf(const std::vector<uint8_t>& m) { return static_cast<uint16_t>((m[0] << 8) | m[1]); }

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
    if (request.size() < 12 || !Open(&sock)) return a.status = ClientStatus::kSocketError, a;
    const uint16_t id = IdOf(request);
    std::vector<uint8_t> buf(65536);
    bool malformed = false;
    for (int t = 0; t < options_.tries; ++t) {
        if (!sock.SendTo(request.data(), request.size(), server_.ip, server_.port)) return a.status = ClientStatus::kSocketError, a;
        ++sent_;
        const auto deadline = Clock::now() + std::chrono::milliseconds(options_.timeout_ms);
        std::vector<bool> ready;
        while (Clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            net::WaitReadable({&sock}, static_cast<int>(left), &ready);
            net::Ipv4 from;
            uint16_t port = 0;
            for (int got; (got = sock.RecvFrom(buf.data(), buf.size(), &from, &port)) >= 0;) {
                if (from != server_.ip || port != server_.port) continue;
                Message m;
                if (!AcceptAnswer(buf.data(), static_cast<size_t>(got), id, nullptr, &m)) {
                    malformed = true;
                    continue;
                }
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
    net::TcpSocket s = net::TcpSocket::Connect(server_.Text(), options_.timeout_ms * options_.tries, &r, nullptr, bind);
    if (!s.Valid()) return a;
    const uint8_t len[2] = {static_cast<uint8_t>(request.size() >> 8), static_cast<uint8_t>(request.size())};
    const net::IoPart parts[2] = {{len, 2}, {request.data(), request.size()}};
    ++sent_;
    if (s.WriteAll(parts, 2, options_.timeout_ms) != net::IoResult::Ok) return a;
    uint8_t got_len[2] = {};
    const int stall = options_.timeout_ms * options_.tries;
    if (s.ReadExact(got_len, 2, stall) != net::IoResult::Ok) return a;
    std::vector<uint8_t> wire((size_t{got_len[0]} << 8) | got_len[1]);
    if (wire.empty() || s.ReadExact(wire.data(), wire.size(), stall) != net::IoResult::Ok) return a;
    if (!AcceptAnswer(wire.data(), wire.size(), id, nullptr, &a.message)) return a.status = ClientStatus::kMalformed, a;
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
    struct InFlight {
        size_t index;
        int tries;
        Clock::time_point due;
    };
    std::map<uint16_t, InFlight> flight;  // query ID -> which question
    std::vector<size_t> truncated;
    size_t next = 0;
    std::vector<uint8_t> buf(65536);
    auto send = [&](size_t index, int tries) {
        uint16_t id = NewId();
        while (flight.count(id)) id = NewId();
        auto wire = QueryWire(questions[index], id);
        if (wire.empty() || !sock.SendTo(wire.data(), wire.size(), server_.ip, server_.port)) {
            answers[index].status = ClientStatus::kSocketError;
            return;
        }
        ++sent_;
        flight[id] = {index, tries, Clock::now() + std::chrono::milliseconds(options_.timeout_ms)};
    };
    std::vector<bool> ready;
    while (next < questions.size() || !flight.empty()) {
        while (next < questions.size() && flight.size() < options_.window) send(next++, 1);
        net::WaitReadable({&sock}, 20, &ready);
        net::Ipv4 from;
        uint16_t port = 0;
        for (int got; (got = sock.RecvFrom(buf.data(), buf.size(), &from, &port)) >= 0;) {
            if (from != server_.ip || port != server_.port || got < 2) continue;
            auto it = flight.find(static_cast<uint16_t>((buf[0] << 8) | buf[1]));
            if (it == flight.end()) continue;
            Answer& a = answers[it->second.index];
            if (!AcceptAnswer(buf.data(), static_cast<size_t>(got), it->first, &questions[it->second.index], &a.message)) {
                a.status = ClientStatus::kMalformed;  // kept unless a good answer follows on a retry
                continue;
            }
            if (a.message.flags & kFlagTruncated) {
                truncated.push_back(it->second.index);
            } else {
                a.status = ClientStatus::kOk;
                a.wire.assign(buf.begin(), buf.begin() + got);
            }
            flight.erase(it);
        }
        const auto now = Clock::now();
        for (auto it = flight.begin(); it != flight.end();) {
            if (now < it->second.due) {
                ++it;
                continue;
            }
            InFlight f = it->second;
            it = flight.erase(it);
            if (f.tries < options_.tries) send(f.index, f.tries + 1);
        }
    }
    for (size_t index : truncated) {
        const uint16_t id = NewId();
        answers[index] = OverTcp(QueryWire(questions[index], id), id);
        if (answers[index].status == ClientStatus::kOk && !(answers[index].message.questions.size() == 1 &&
                                                             answers[index].message.questions[0].name == questions[index].name)) {
            answers[index].status = ClientStatus::kMalformed;
        }
    }
    return answers;
}

}  // namespace ndirt::dns
