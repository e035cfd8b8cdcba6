// Digests of an upload's body (the MD5 of the ETag, the SHA-256 a signature
// promised) computed on threads of their own, so a body is received and
// written while its sums run beside it rather than one after the other.
//
// The threads belong to a HashPool made at the daemon's start, as root and
// outside any RunAs: they touch memory only, never a file, so a request's
// file work stays on its own connection thread. A BodyDigests reads the
// body through a small ring of its own buffers: each piece is handed to the
// pool's threads by pointer and given to the caller (whose buffer goes to the
// file) at once; a ring buffer is refilled only once every digest is done
// with it. Each digest is one lane: its pieces are summed in order, by one
// thread at a time. Memory is bounded by the pool: it lends rings to a
// fixed number of bodies at once, and a body that finds none free (or no
// pool) is summed on the connection thread, on the caller's buffer, as
// before. A read failure, an abandoned body or its destruction waits only
// for the pieces already handed over (a few hundred KiB of hashing).
#pragma once

#include <openssl/evp.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "internal/fsaccess/space.h"

namespace pelmora::gateway::s3 {

class BodyDigests;

class HashPool {
 public:
  // threads: at least 1; bodies: how many may use the pool at once.
  HashPool(unsigned threads, unsigned bodies);
  // Finishes what was handed over, then ends the threads.
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // Half the machine's cores (1 to 4 threads), two bodies per thread.
  static std::shared_ptr<HashPool> ForDaemon();

 private:
  friend class BodyDigests;
  struct Lane;
  void work();
  bool lend();
  void giveBack();
  void submit(Lane& lane, const char* p, size_t n, size_t slot);

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Lane*> runnable_;  // lanes with pieces to sum and no thread on them
  unsigned bodies_;
  unsigned lent_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class BodyDigests {
 public:
  // algs: the digests to compute, in the order digest() gives them. pool may
  // be null (everything is summed on the calling thread).
  BodyDigests(HashPool* pool, fsaccess::Reader source, std::vector<const EVP_MD*> algs);
  // Waits for the pool to let go of this body's buffers.
  ~BodyDigests();
  BodyDigests(const BodyDigests&) = delete;
  BodyDigests& operator=(const BodyDigests&) = delete;

  // Reads from the source into buf (up to n bytes), the same as the source;
  // once it reports the end (0 bytes), every digest is complete.
  Result<size_t> read(char* buf, size_t n);
  // The raw digest i, once read has reported the end.
  const std::string& digest(size_t i) const { return sums_.at(i); }
  // Whether the pool's threads compute the sums (for tests).
  bool offThread() const { return lent_; }

  // A body of at most this many bytes gains nothing from the pool: it is
  // one piece, summed as soon as it is in.
  static constexpr size_t SlotSize = 256 * 1024;

 private:
  friend class HashPool;
  void settle(size_t slot);
  void finish();

  HashPool* pool_;
  bool lent_ = false;
  fsaccess::Reader source_;
  std::vector<std::unique_ptr<HashPool::Lane>> lanes_;
  std::vector<std::string> sums_;
  bool finished_ = false;
  // The ring; pending_[i]: the lanes still to sum slot i (under the pool's
  // lock), done_ signalled when one lets go.
  static constexpr size_t Slots = 4;
  std::unique_ptr<char[]> ring_;
  size_t pending_[Slots] = {};
  size_t next_ = 0;
  std::condition_variable done_;
};

}  // namespace pelmora::gateway::s3
