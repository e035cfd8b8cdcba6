#include "internal/gateway/http/h2_connection.h"

#include <array>
#include <type_traits>

#include "internal/gateway/http/server.h"

namespace pelmora::gateway::http {

namespace {

using Clock = std::chrono::steady_clock;

// The most that goes into one write to the peer: half an answer queue, so
// that a stream's thread refills while the last batch is sent.
constexpr size_t kWriteBatch = 131072;
// How often the loop looks at the listener's stop and cut flags.
constexpr auto kTick = std::chrono::milliseconds(250);

class Loop {
 public:
  Loop(net::Conn& c, net::Conn::TLSStream& s, const Settings& st, Clock::time_point first)
      : c_(c), s_(s), st_(st), first_(first), idle_(c.ioc()), stall_(c.ioc()), tick_(c.ioc()) {}

  void start(std::shared_ptr<H2Session> session, std::function<void()> done) {
    sess_ = std::move(session);
    done_ = std::move(done);
    read();
    tick();
    kick();
  }

  // After anything happened: start the GOAWAY of a stop, send what is
  // ready, set the idle timer, and end when there is nothing left to do.
  void kick() {
    if (ended_) return;
    if (c_.killed()) return end(false);
    if (c_.stopping() && !sess_->goingAway()) sess_->goAway();
    flush();
    if (ended_) return;
    updateIdle();
    checkEnd();
  }

  bool graceful() const { return graceful_; }
  H2Session* session() const { return sess_.get(); }

 private:
  void read() {
    if (reading_ || closing_ || ended_) return;
    reading_ = true;
    s_.async_read_some(asio::buffer(rbuf_), [this](const beast::error_code& ec, size_t n) {
      reading_ = false;
      if (ended_) return;
      if (ec) return end(false);
      if (!sess_->receive(std::span<const uint8_t>(rbuf_.data(), n))) closing_ = true;
      kick();
      if (!ended_ && sess_->wantRead()) read();
    });
  }

  void flush() {
    if (writing_ || ended_) return;
    wbuf_.clear();
    if (!sess_->produce(wbuf_, kWriteBatch)) return end(false);
    if (wbuf_.empty()) return;
    writing_ = true;
    stall_.expires_after(st_.stallTimeout);
    stall_.async_wait([this](const beast::error_code& ec) {
      if (ec || ended_) return;
      // The peer has not taken a byte for the stall limit.
      beast::error_code ignored;
      c_.socket().close(ignored);
    });
    asio::async_write(s_, asio::buffer(wbuf_), [this](const beast::error_code& ec, size_t) {
      writing_ = false;
      stall_.cancel();
      if (ended_) return;
      if (ec) return end(false);
      kick();
    });
  }

  void updateIdle() {
    if (sess_->activeStreams() > 0) {
      firstDone_ = true;
      if (idleArmed_) {
        idleArmed_ = false;
        idle_.cancel();
      }
      return;
    }
    if (idleArmed_) return;
    idleArmed_ = true;
    // Without an authenticated request yet, the idle time is the header
    // time-out (see net/authenticated.h).
    const bool full = sess_->authenticated() || !st_.shortIdleUntilAuthenticated;
    const auto idle = full ? st_.idleTimeout : st_.headerTimeout;
    idle_.expires_at(firstDone_ ? Clock::now() + idle : first_);
    idle_.async_wait([this](const beast::error_code& ec) {
      if (ec || ended_ || !idleArmed_) return;
      idleArmed_ = false;
      if (sess_->activeStreams() > 0) return;
      sess_->goAway();
      closing_ = true;
      kick();
    });
  }

  void tick() {
    tick_.expires_after(kTick);
    tick_.async_wait([this](const beast::error_code& ec) {
      if (ec || ended_) return;
      kick();
      if (!ended_) tick();
    });
  }

  void checkEnd() {
    if (ended_ || writing_) return;
    if (closing_) return end(true);
    if (!sess_->wantRead() && !sess_->wantWrite()) return end(true);
    if (sess_->goingAway() && sess_->openStreams() == 0) return end(true);
  }

  void end(bool graceful) {
    if (ended_) return;
    ended_ = true;
    graceful_ = graceful && !writing_;
    idle_.cancel();
    stall_.cancel();
    tick_.cancel();
    beast::error_code ignored;
    c_.socket().cancel(ignored);
    done_();
  }

  net::Conn& c_;
  net::Conn::TLSStream& s_;
  const Settings& st_;
  const Clock::time_point first_;
  std::shared_ptr<H2Session> sess_;
  std::function<void()> done_;
  asio::steady_timer idle_, stall_, tick_;
  std::array<uint8_t, 32768> rbuf_{};
  std::string wbuf_;
  bool reading_ = false, writing_ = false;
  bool closing_ = false;  // no more reads: send what is queued, then end
  bool ended_ = false, graceful_ = false;
  bool idleArmed_ = false, firstDone_ = false;
};

}  // namespace

bool negotiatedH2(net::Conn& c) {
  return c.visit([](auto& s) {
    if constexpr (std::is_same_v<std::decay_t<decltype(s)>, net::Conn::TLSStream>) {
      const unsigned char* p = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(s.native_handle(), &p, &len);
      return len == 2 && p[0] == 'h' && p[1] == '2';
    } else {
      return false;
    }
  });
}

void serveH2(net::Conn& c, const Handler& handler, const Settings& settings, StreamThreads& threads,
             std::string remote, Clock::time_point firstDeadline) {
  // The loop watches the stop itself, to send GOAWAY first.
  c.setIdle(false);
  std::unique_ptr<Loop> loop;
  std::shared_ptr<H2Session> session;
  auto& ioc = c.ioc();
  // Work from stream threads; after the session is gone it does nothing
  // (each piece holds the session weakly), and the loop is looked up
  // through the same weak hold.
  std::shared_ptr<Loop*> loopRef = std::make_shared<Loop*>(nullptr);
  H2Config cfg{.handler = handler,
               .settings = &settings,
               .threads = &threads,
               .remote = std::move(remote),
               .client = c.client(),
               .post = [&ioc, w = std::weak_ptr<Loop*>(loopRef)](std::function<void()> work) {
                 asio::post(ioc, [w, work = std::move(work)] {
                   work();
                   if (auto l = w.lock(); l && *l) (*l)->kick();
                 });
               }};
  auto made = H2Session::make(std::move(cfg));
  if (!made) {
    logLine(settings.name + ": " + made.error().message());
    return c.close(false);
  }
  session = std::move(*made);
  (void)c.once(Clock::time_point::max(), [&](auto& stream, auto&& done) {
    if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, net::Conn::TLSStream>) {
      loop = std::make_unique<Loop>(c, stream, settings, firstDeadline);
      *loopRef = loop.get();
      loop->start(session, [done]() mutable { done(beast::error_code{}, 0); });
    } else {
      done(asio::error::operation_not_supported, 0);
    }
  });
  const bool graceful = loop && loop->graceful();
  loopRef.reset();
  // Stream threads still running see their stream end and are joined.
  session->abandon();
  loop.reset();
  session.reset();
  c.close(graceful);
}

}  // namespace pelmora::gateway::http
