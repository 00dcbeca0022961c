/*
 * Checks message framing, stage order and encryption, first apart and then together. The framing
 * tests push raw bytes through a connected socket pair, so frame boundaries need not match write
 * boundaries. The stage tests swap the socket for an in-memory channel and use stages that mark
 * each message with their name. The encryption tests check sealed frames directly, and the last
 * test runs framing, stages and encryption over one socket pair at the size limit. Writes that may
 * exceed what the socket buffers run on a second thread, so that the reader can drain them.
 */
#include "ipc/channel.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/base64.h"
#include "crypto/crypto.h"

namespace ipc {
namespace {

// A connected pair of stream sockets; the test writes raw bytes on one end.
struct SocketPair : ::testing::Test {
  // -1 marks an end as closed. A test that closes one early must reset it, or TearDown would close
  // that descriptor number a second time.
  int fds[2] = {-1, -1};
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  void TearDown() override {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void Raw(std::string_view bytes) { ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void CloseWriter() {
    close(fds[1]);
    fds[1] = -1;
  }
  std::string Frame(std::string_view msg) { return std::string(msg) + std::string(kFrameSeparator); }
};

// None stands for both the end of the stream and a failed read, but a failure is also recorded
// against the test. The error is only touched when the check fails, so a good result is never
// asked for one.
std::optional<std::string> ReadOk(IChannel& c) {
  auto r = c.Read();
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::nullopt;
}

using StringIpcTest = SocketPair;

TEST_F(StringIpcTest, SplitsFramesAndKeepsTheTailAtTheEnd) {
  StringIpc s(fds[0], kFrameSeparator);
  // Two frames in one write, an empty frame, a separator inside a message,
  // and a tail without separator when the peer closes.
  Raw(Frame("one") + Frame("two") + Frame("") + Frame("a^^8894*5359^^b") + "tail");
  CloseWriter();
  // There is no escaping, so the separator inside the fourth message splits it into "a" and "b".
  // The empty frame arrives as an empty string, which is distinct from none.
  for (const char* want : {"one", "two", "", "a", "b", "tail"}) EXPECT_EQ(ReadOk(s), want);
  EXPECT_EQ(ReadOk(s), std::nullopt);
  // The end is lasting: a further read gives none again, not an error or the tail once more.
  EXPECT_EQ(ReadOk(s), std::nullopt);
}

TEST_F(StringIpcTest, FramesAcrossBufferGrowthAndCompaction) {
  StringIpc s(fds[0], kFrameSeparator);
  // Sizes around the 4 KiB start, the doublings and the limit, after small
  // frames so the held bytes do not start at the buffer's front.
  const size_t sizes[] = {1, 3, 4083, 4084, 4096, 8179, 8192, 30000, kMaxFrame, 0, 7, kMaxFrame, 2};
  std::thread writer([&] {
    char fill = 'a';
    for (size_t n : sizes) {
      const std::string f = Frame(std::string(n, fill++));
      // Two writes per frame, split inside the separator.
      const size_t cut = n + 5;
      (void)!write(fds[1], f.data(), cut);
      (void)!write(fds[1], f.data() + cut, f.size() - cut);
    }
    CloseWriter();
  });
  char fill = 'a';
  // Both loops step the fill letter once per size, zero included, so a lost or repeated frame
  // shows up as the wrong letter.
  for (size_t n : sizes) {
    auto got = ReadOk(s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::string(n, fill++)) << n;
  }
  EXPECT_EQ(ReadOk(s), std::nullopt);
  writer.join();
}

TEST_F(StringIpcTest, OneByteOverTheLimitFails) {
  StringIpc s(fds[0], kFrameSeparator);
  // 65524 bytes plus the separator make 65537, one more than kMaxBuffer.
  std::thread writer([&] { Raw(Frame(std::string(kMaxFrame + 1, 'x'))); });
  auto r = s.Read();
  writer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "token too long");
}

TEST_F(StringIpcTest, WriteAppendsTheSeparatorAndReportsAGonePeer) {
  StringIpc w(fds[1], kFrameSeparator);
  ASSERT_TRUE(w.Write("{\"action\":\"x\"}"));
  std::string got(64, '\0');
  // Cuts the buffer to the bytes received, here 14 + 13 = 27, so the comparison covers the whole
  // frame and nothing after it.
  got.resize(read(fds[0], got.data(), got.size()));
  EXPECT_EQ(got, Frame("{\"action\":\"x\"}"));
  close(fds[0]);
  fds[0] = -1;
  auto st = w.Write("late");  // no SIGPIPE: the test process survives
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("write ipc connection"), std::string::npos);
}

TEST(StringIpcErrors, ReadFailureIsAnError) {
  // An invalid descriptor makes the system call fail, which must not be mistaken for the clean end
  // of the stream.
  StringIpc s(-1, kFrameSeparator);
  auto r = s.Read();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("read ipc connection"), std::string::npos);
}

// A stage that tags messages so the order of application shows.
struct Tag final : IPipe {
  std::string name;
  bool failWrite = false;
  explicit Tag(std::string n, bool fail = false) : name(std::move(n)), failWrite(fail) {}
  core::Result<std::string> Read(std::string_view in) override {
    // Reading strips the name that writing put in front; a message that starts otherwise reached
    // this stage in the wrong order.
    if (!in.starts_with(name)) return core::Fail("stage " + name + " refused " + std::string(in));
    return std::string(in.substr(name.size()));
  }
  core::Result<std::string> Write(std::string_view out) override {
    if (failWrite) return core::Fail("stage " + name + " failed");
    return name + std::string(out);
  }
};

// An in-memory channel of whole messages.
struct Memory final : IChannel {
  std::vector<std::string> written;
  std::vector<std::string> toRead;
  core::Result<std::optional<std::string>> Read() override {
    // An empty queue plays the clean end of the stream.
    if (toRead.empty()) return std::optional<std::string>();
    std::string m = toRead.front();
    toRead.erase(toRead.begin());
    return m;
  }
  core::Status Write(std::string_view m) override {
    written.emplace_back(m);
    return {};
  }
};

TEST(ChannelPipeTest, StagesApplyInOrderInAndReverseOut) {
  Memory mem;
  ChannelPipe p(mem);
  p.AddPipe(std::make_unique<Tag>("A"));
  p.AddPipe(std::make_unique<Tag>("B"));
  ASSERT_TRUE(p.Write("msg"));
  EXPECT_EQ(mem.written.at(0), "ABmsg");  // B first, then A outermost
  // "ABin" loses A, then B, leaving "in". "BAin" is refused by A at once, and the error names the
  // stage and the input it saw.
  mem.toRead = {"ABin", "BAin"};
  EXPECT_EQ(ReadOk(p), "in");
  auto bad = p.Read();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "stage A refused BAin");
  EXPECT_EQ(ReadOk(p), std::nullopt);
}

TEST(ChannelPipeTest, AFailingStageWritesNothing) {
  Memory mem;
  ChannelPipe p(mem);
  // A runs last on the way out, so B has already transformed the message when A fails; still
  // nothing may reach the channel.
  p.AddPipe(std::make_unique<Tag>("A", true));
  p.AddPipe(std::make_unique<Tag>("B"));
  auto st = p.Write("msg");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stage A failed");
  EXPECT_TRUE(mem.written.empty());
}

// Repeatable keys: the same size and seed give the same bytes, so separately built channels can
// share a key, while another seed gives a different one.
core::Bytes Key(size_t n, uint8_t seed = 7) {
  core::Bytes k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(seed + i * 13);
  return k;
}

TEST(EncryptedChannelTest, KeySizes) {
  for (size_t n : {16, 24, 32}) EXPECT_TRUE(EncryptedChannel::New(Key(n))) << n;
  for (size_t n : {0, 15, 31, 33, 64}) {
    auto c = EncryptedChannel::New(Key(n));
    ASSERT_FALSE(c) << n;
    EXPECT_EQ(c.error().Message(), "crypto/aes: invalid key size " + std::to_string(n));
  }
}

TEST(EncryptedChannelTest, FreshNonceEveryFrameAndTheSealedLayout) {
  auto c = EncryptedChannel::New(Key(32));
  ASSERT_TRUE(c);
  auto f1 = (*c)->Write("{\"action\":\"check_login\"}");
  auto f2 = (*c)->Write("{\"action\":\"check_login\"}");
  ASSERT_TRUE(f1 && f2);
  EXPECT_NE(*f1, *f2);
  // 12 nonce bytes, 24 of ciphertext (as long as the plaintext) and a 16-byte tag: 52 in all.
  EXPECT_EQ(f1->size(), 12 + 24 + 16u);
  EXPECT_EQ((*c)->Read(*f1).value(), "{\"action\":\"check_login\"}");
  EXPECT_EQ((*c)->Read(*f2).value(), "{\"action\":\"check_login\"}");
  // The frame is the agent's sealed form: nonce || ciphertext || tag.
  auto opened = crypto::Decrypt(core::AsBytes(*f1), Key(32));
  ASSERT_TRUE(opened);
  EXPECT_EQ(core::AsText(*opened), "{\"action\":\"check_login\"}");
  auto sealed = crypto::Encrypt(core::AsBytes("from elsewhere"), Key(32));
  ASSERT_TRUE(sealed);
  EXPECT_EQ((*c)->Read(core::AsText(*sealed)).value(), "from elsewhere");
}

// Nonces are drawn in batches: they stay distinct across batch refills, and
// a forked child never uses the nonces its parent drew before the fork.
TEST(EncryptedChannelTest, NoncesNeverRepeatAcrossBatchesOrAFork) {
  auto c = EncryptedChannel::New(Key(32));
  ASSERT_TRUE(c);
  auto nonceOf = [&] { return (*c)->Write("x").value().substr(0, kNonceSize); };
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(seen.insert(nonceOf()).second) << i;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child gets a copy of the channel, including any nonces already drawn but not yet used.
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string n = nonceOf();
    // _exit leaves without running the exit handlers copied from the parent's test process.
    _exit(::write(fds[1], n.data(), n.size()) == static_cast<ssize_t>(n.size()) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  std::string fromChild(kNonceSize, '\0');
  EXPECT_EQ(::read(fds[0], fromChild.data(), fromChild.size()), static_cast<ssize_t>(kNonceSize));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // The parent's next nonce after the fork is the one a child working from the copied batch would
  // also have used.
  EXPECT_NE(fromChild, nonceOf());
  EXPECT_FALSE(seen.contains(fromChild));
}

TEST(EncryptedChannelTest, RefusesWhatDoesNotAuthenticate) {
  auto c = EncryptedChannel::New(Key(32));
  auto other = EncryptedChannel::New(Key(32, 99));
  ASSERT_TRUE(c && other);
  const std::string good = *(*c)->Write("payload");
  std::string flipped = good;
  // Index 14 lies past the 12-byte nonce, in the third ciphertext byte.
  flipped[14] ^= 0x20;
  const std::string empty = *(*c)->Write("");
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_EQ((*c)->Read(empty).value(), "");
  const struct {
    const char* name;
    std::string frame;
  } rows[] = {{"plain JSON", "{\"action\":\"check_login\",\"data\":null}"},
              {"27 bytes", std::string(27, 'x')},
              {"bit flipped", flipped},
              {"truncated tag", good.substr(0, good.size() - 1)},
              {"other key", *(*other)->Write("payload")},
              {"nothing", ""}};
  for (const auto& r : rows) {
    auto got = (*c)->Read(r.frame);
    ASSERT_FALSE(got) << r.name;
    // Malformed, altered and wrongly keyed frames all give the same message, so the error does not
    // tell which check failed.
    EXPECT_EQ(got.error().Message(), "cipher: message authentication failed") << r.name;
  }
}

TEST_F(SocketPair, EncryptedFramesOverTheSocketUpToTheLimit) {
  StringIpc a(fds[0], kFrameSeparator), b(fds[1], kFrameSeparator);
  ChannelPipe pa(a), pb(b);
  pa.AddPipe(*EncryptedChannel::New(Key(32)));
  pb.AddPipe(*EncryptedChannel::New(Key(32)));
  std::thread writer([&] {
    ASSERT_TRUE(pb.Write(std::string(kMaxPlaintext, 'p')));
    // The first message seals to 65495 + 28 = 65523 bytes, exactly kMaxFrame. This one is a byte
    // longer; its write still succeeds, and the reading side enforces the limit.
    ASSERT_TRUE(pb.Write(std::string(kMaxPlaintext + 1, 'q')));
  });
  EXPECT_EQ(ReadOk(pa), std::string(kMaxPlaintext, 'p'));
  auto r = pa.Read();
  writer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "token too long");
}

}  // namespace
}  // namespace ipc
