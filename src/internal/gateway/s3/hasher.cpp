#include "internal/gateway/s3/hasher.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace pelmora::gateway::s3 {

struct HashPool::Lane {
  struct Piece {
    const char* p;
    size_t n;
    size_t slot;
  };
  BodyDigests* owner = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  std::deque<Piece> todo;
  // In runnable_ or taken by a thread: never on two threads at once, so
  // its pieces are summed in the order they came.
  bool scheduled = false;
};

HashPool::HashPool(unsigned threads, unsigned bodies) : bodies_(bodies) {
  threads = std::max(threads, 1u);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked (none: no body is lent a ring).
      break;
    }
  }
  if (threads_.empty()) bodies_ = 0;
}

HashPool::~HashPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::shared_ptr<HashPool> HashPool::ForDaemon() {
  const unsigned cores = std::max(std::thread::hardware_concurrency(), 2u);
  const unsigned threads = std::clamp(cores / 2, 1u, 4u);
  return std::make_shared<HashPool>(threads, 2 * threads);
}

void HashPool::work() {
  std::unique_lock lock(mu_);
  while (true) {
    ready_.wait(lock, [&] { return stopping_ || !runnable_.empty(); });
    // Pieces already handed over are still summed: their bodies wait.
    if (runnable_.empty()) return;
    Lane* lane = runnable_.front();
    runnable_.pop_front();
    while (!lane->todo.empty()) {
      const Lane::Piece piece = lane->todo.front();
      lock.unlock();
      EVP_DigestUpdate(lane->ctx, piece.p, piece.n);
      lock.lock();
      lane->todo.pop_front();
      // Under the lock: the body can't see its slot free (and go) before
      // the signal has been given.
      if (--lane->owner->pending_[piece.slot] == 0) lane->owner->done_.notify_one();
    }
    lane->scheduled = false;
  }
}

bool HashPool::lend() {
  std::lock_guard lock(mu_);
  if (stopping_ || lent_ >= bodies_) return false;
  ++lent_;
  return true;
}

void HashPool::giveBack() {
  std::lock_guard lock(mu_);
  --lent_;
}

// Called with mu_ held.
void HashPool::submit(Lane& lane, const char* p, size_t n, size_t slot) {
  lane.todo.push_back({p, n, slot});
  if (!lane.scheduled) {
    lane.scheduled = true;
    runnable_.push_back(&lane);
    ready_.notify_one();
  }
}

BodyDigests::BodyDigests(HashPool* pool, fsaccess::Reader source, std::vector<const EVP_MD*> algs)
    : pool_(pool), source_(std::move(source)), sums_(algs.size()) {
  for (const EVP_MD* alg : algs) {
    auto lane = std::make_unique<HashPool::Lane>();
    lane->owner = this;
    lane->ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(lane->ctx, alg, nullptr);
    lanes_.push_back(std::move(lane));
  }
  if (pool_ && !lanes_.empty() && pool_->lend()) {
    lent_ = true;
    ring_.reset(new char[Slots * SlotSize]);
  }
}

BodyDigests::~BodyDigests() {
  if (lent_) {
    for (size_t i = 0; i < Slots; ++i) settle(i);
    pool_->giveBack();
  }
  for (auto& lane : lanes_) EVP_MD_CTX_free(lane->ctx);
}

void BodyDigests::settle(size_t slot) {
  std::unique_lock lock(pool_->mu_);
  done_.wait(lock, [&] { return pending_[slot] == 0; });
}

void BodyDigests::finish() {
  if (finished_) return;
  finished_ = true;
  if (lent_)
    for (size_t i = 0; i < Slots; ++i) settle(i);
  for (size_t i = 0; i < lanes_.size(); ++i) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(lanes_[i]->ctx, md, &len);
    sums_[i].assign(reinterpret_cast<const char*>(md), len);
  }
}

Result<size_t> BodyDigests::read(char* buf, size_t n) {
  if (finished_ || n == 0) return size_t(0);
  if (!lent_) {
    auto got = source_(buf, n);
    if (!got) return got;
    for (auto& lane : lanes_) EVP_DigestUpdate(lane->ctx, buf, *got);
    if (*got == 0) finish();
    return got;
  }
  const size_t slot = next_ % Slots;
  settle(slot);
  char* mine = ring_.get() + slot * SlotSize;
  auto got = source_(mine, std::min(n, SlotSize));
  if (!got) return got;
  if (*got == 0) {
    finish();
    return got;
  }
  {
    std::lock_guard lock(pool_->mu_);
    pending_[slot] = lanes_.size();
    for (auto& lane : lanes_) pool_->submit(*lane, mine, *got, slot);
  }
  // The caller's buffer is written to the file while the sums run on ours.
  std::memcpy(buf, mine, *got);
  ++next_;
  return got;
}

}  // namespace pelmora::gateway::s3
