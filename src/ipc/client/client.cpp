/*
 * Connects to the agent's socket, exchanges framed messages with it and runs the SRP sign-in.
 * Connect builds a Conn that stacks the pipe on the framing and the framing on the native
 * connection. Call encodes a request for Exchange, which writes it through the pipe and has
 * Receive read and decode one answer. Auth uses the same Exchange and adds the encryption stage to
 * the pipe as its last act, so later messages pass through it.
 */
#include "ipc/client/client.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "core/env.h"
#include "ipc/channel.h"
#include "ipc/client/transport.h"
#include "ipc/records.h"
#include "srp/srp.h"

namespace ipc::client {

std::string DefaultSocketPath() {
  return core::EnvOr("PLENX_PIPE_PATH", kDefaultAddress);
}

int Answer::ExitCode() const {
  if (success) return 0;
  return code != 0 ? code : 1;
}

const core::Error& ErrTransport() {
  static const core::Error e("connection to the agent failed");
  return e;
}

struct Client::Conn {
  std::optional<NativeConn> fd;
  std::chrono::milliseconds timeout{0};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::unique_ptr<Frames> frames;
  std::unique_ptr<ChannelPipe> pipe;
  // The pipe works on the frames and the frames on the descriptor, so they go in that order before
  // the close. Members would otherwise be destroyed only after this body, with the descriptor
  // already closed. fd is empty when Open failed, and then there is nothing to close.
  ~Conn() {
    pipe.reset();
    frames.reset();
    if (fd) CloseConn(*fd);
  }
};

core::Error Transport(const core::Error& cause) { return core::Error(cause.Message(), ErrTransport()); }

namespace {

core::Error transport(const core::Error& cause) { return Transport(cause); }

// The per-step time-out, shortened to what is left before the deadline.
core::Result<std::chrono::milliseconds> stepLimit(const Client::Conn& c) {
  if (!c.deadline) return c.timeout;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*c.deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return core::Fail(transport(core::Error("time limit reached")));
  // A zero time-out means none, so it must not win the minimum: with 1200 ms left, a time-out of
  // 5000 or of 0 gives 1200, and one of 500 gives 500.
  return c.timeout.count() == 0 ? left : std::min(left, c.timeout);
}

// Before each step: its reads and writes end by the step's time-out or the
// whole deadline, whichever comes first, each of them counted down.
core::Status applyDeadline(Client::Conn& c) {
  std::optional<std::chrono::steady_clock::time_point> until = c.deadline;
  if (c.timeout.count() > 0) {
    const auto step = std::chrono::steady_clock::now() + c.timeout;
    until = until ? std::min(*until, step) : step;
  }
  if (until && *until <= std::chrono::steady_clock::now())
    return core::Fail(transport(core::Error("time limit reached")));
  c.frames->SetDeadline(until);
  return {};
}

core::Result<Answer> toAnswer(std::string_view text) {
  auto j = core::json::Parse(text);
  if (!j) return core::Fail(core::Wrapf("unreadable answer ({})", j.error()));
  if (!j->is_object()) return core::Fail("unreadable answer (not an object)");
  Answer a;
  a.json = std::move(*j);
  // A missing or non-boolean "success" leaves the answer a failure.
  if (auto s = a.json.find("success"); s != a.json.end() && s->is_boolean()) a.success = s->get<bool>();
  // Handshake answers carry "error"; failed actions an ErrorResult as "data".
  const Json* err = nullptr;
  if (auto e = a.json.find("error"); e != a.json.end() && e->is_object()) {
    err = &*e;
  } else if (auto d = a.json.find("data"); !a.success && d != a.json.end() && d->is_object()) {
    err = &*d;
  }
  if (err != nullptr) {
    ErrorResult r;
    // Details that do not decode are no error: code stays 0, and ExitCode then gives 1.
    if (core::json::FromJson(*err, r)) {
      a.code = static_cast<int>(r.Code);
      a.reason = r.Reason;
    }
  }
  return a;
}

const srp::BigNum& multiplier() {
  static const srp::BigNum k = srp::Rfc5054Multiplier(srp::KnownGroups().at(srp::RFC5054Group2048));
  return k;
}

// Wipes a byte string when it goes out of scope.
struct Wipe {
  // A reference, so the buffer wiped is the one the string holds at the end of the scope, even if
  // it was assigned after this guard was made. Declare the guard after its string, so that it runs
  // first.
  core::Bytes& b;
  ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
};

}  // namespace

Client::Client(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
Client::~Client() = default;

core::Result<std::unique_ptr<Client>> Client::Connect(const std::string& path, std::chrono::milliseconds timeout,
                                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto c = std::make_unique<Conn>();
  c->timeout = timeout;
  c->deadline = deadline;
  auto limit = stepLimit(*c);
  // A deadline that has already passed ends here, before a connection is opened.
  if (!limit) return core::Fail(limit.error());
  auto opened = Open(path, timeout, *limit);
  if (!opened) return core::Fail(opened.error());
  // From here on Conn owns the connection, and its destructor closes it.
  c->fd = *opened;
  c->frames = NewFrames(*c->fd);
  c->pipe = std::make_unique<ChannelPipe>(*c->frames);
  return std::unique_ptr<Client>(new Client(std::move(c)));
}

bool Client::SignedIn() const { return c_->pipe->Stages() > 0; }

core::Status Client::SendRaw(std::string_view bytes) {
  if (auto st = applyDeadline(*c_); !st) return st;
  if (auto st = SendAll(*c_->fd, bytes); !st) return core::Fail(transport(st.error()));
  return {};
}

core::Result<Answer> Client::Receive() {
  // This error already has ErrTransport in its chain, so it goes up unwrapped, unlike those of the
  // pipe below.
  if (auto st = applyDeadline(*c_); !st) return core::Fail(st.error());
  auto msg = c_->pipe->Read();
  if (!msg) return core::Fail(transport(msg.error()));
  // The read itself worked but gave no message: the stream ended with nothing left over.
  if (!*msg) return core::Fail(transport(core::Error("the agent closed the connection")));
  return toAnswer(**msg);
}

core::Result<Answer> Client::Exchange(std::string_view msg) {
  if (auto st = applyDeadline(*c_); !st) return core::Fail(st.error());
  if (auto st = c_->pipe->Write(msg); !st) return core::Fail(transport(st.error()));
  // Receive sets the limit afresh, so with a 5 s time-out the write and the read may take 5 s
  // each, unless the whole deadline comes first.
  return Receive();
}

core::Result<Answer> Client::Call(std::string_view action, const std::optional<Json>& data) {
  return Exchange(EncodeRequest(action, data ? &*data : nullptr));
}

core::Result<Answer> Client::Auth(std::string_view username, std::string_view password) {
  Json data = Json::object();
  data["username"] = std::string(username);
  auto first = Call(kAuthAction, data);
  if (!first || !first->success) return first;
  AuthResponse auth;
  if (auto st = core::json::FromJson(first->json, auth); !st) return core::Fail(st.error());
  // Checked before the password is used, since x below is derived by this one scheme.
  if (auth.HashType != srp::kPasswordHashType)
    return core::Fail(core::Errorf("unsupported password scheme '{}'", auth.HashType));

  const srp::Group& group = srp::KnownGroups().at(srp::RFC5054Group2048);
  // x and the proof M use the UserID from the agent's answer, not the username the caller passed.
  auto [engine, made] = srp::NewSRPClient(group, srp::PasswordXFromSalt(auth.Salt, auth.UserID, password), multiplier());
  if (!made) return core::Fail(made.error());

  auto exchanged = Exchange(core::json::Encode(ExchangePartialKeyRequest{engine.EphemeralPublic().Bytes()}));
  if (!exchanged || !exchanged->success) return exchanged;
  ExchangePartialKeyResponse partial;
  if (auto st = core::json::FromJson(exchanged->json, partial); !st) return core::Fail(st.error());
  // A refused B still gets a (useless) proof so the agent's handshake ends
  // cleanly; the refusal is then reported here.
  const bool goodB = engine.SetOthersPublic(srp::BigNum::FromBytes(partial.B)).has_value();
  core::Bytes proof;
  Wipe wipeProof{proof};
  core::Bytes key;
  Wipe wipeKey{key};
  if (goodB) {
    auto k = engine.Key();
    if (!k) return core::Fail(k.error());
    key = *k;
    // Only the success of M counts here; the proof to send is fetched from the engine below.
    if (auto m = engine.M(auth.Salt, auth.UserID); !m) return core::Fail(m.error());
    auto p = engine.ClientProofToSend();
    if (!p) return core::Fail(p.error());
    proof = *p;
  }
  // After a refused B the proof is still empty at this point.
  auto challenged = Exchange(core::json::Encode(ChallengeKeyRequest{proof}));
  // Comes before any look at the answer, so the caller hears the real cause and not the agent's
  // reply to the empty proof.
  if (!goodB) return core::Fail("the agent's public value was refused");
  if (!challenged || !challenged->success) return challenged;
  ChallengeKeyResponse challenge;
  if (auto st = core::json::FromJson(challenged->json, challenge); !st) return core::Fail(st.error());
  const bool serverProved = engine.GoodServerProof(challenge.ServerM);
  // The verdict is sent even when it is false, so the agent learns of it; the local failure
  // follows only after its answer.
  auto checked = Exchange(core::json::Encode(DoubleCheckRequest{serverProved}));
  if (!checked || !checked->success) return checked;
  if (!serverProved) return core::Fail("the agent's proof was wrong");
  auto stage = EncryptedChannel::New(key);
  if (!stage) return core::Fail(stage.error());
  // The answer to the last step still arrives unencrypted, so the stage is added only once that
  // has been read. Every earlier return leaves the pipe as it was, and SignedIn unchanged.
  c_->pipe->AddPipe(std::move(*stage));
  return checked;
}

}  // namespace ipc::client
