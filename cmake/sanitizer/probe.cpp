// A program with one fault of each kind the test build must catch, picked by
// its argument. ctest runs each case and wants the process to fail with the
// sanitizer's report: a change of the sanitizer flags that made a kind of
// fault pass unseen would fail here, not in a review of the flags.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// volatile: the compiler must not see the values, or fold the fault away
volatile int g_int_max = INT_MAX;
volatile int g_index = 8;
volatile int g_zero = 0;
volatile int g_shift = 40;
int g_table[8] = {1, 2, 3, 4, 5, 6, 7, 8};

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {
  int extra = 7;
};
struct Other : Base {};

[[gnu::noinline]] int signedOverflow() { return g_int_max + 1; }
[[gnu::noinline]] int shiftTooFar() { return 1 << g_shift; }
[[gnu::noinline]] int divideByZero() { return 10 / g_zero; }
// through a pointer: the index check of the undefined-behaviour sanitizer
// sees only array subscripts, so this is the address sanitizer's red zone
[[gnu::noinline]] int globalOverflow() {
  int* volatile p = g_table;
  return p[g_index];
}
[[gnu::noinline]] int indexOutOfBounds() { return g_table[g_index]; }
[[gnu::noinline]] int heapOverflow() {
  int* p = new int[8]();
  int v = p[g_index];
  delete[] p;
  return v;
}
[[gnu::noinline]] int useAfterFree() {
  int* p = new int(5);
  delete p;
  return *p;
}
[[gnu::noinline]] int* stackAddress() {
  int local = 3;
  int* volatile p = &local;
  return p;
}
[[gnu::noinline]] int useAfterReturn() { return *stackAddress(); }
[[gnu::noinline]] int leak() {
  void* volatile p = std::malloc(64);
  std::memset(p, 1, 64);
  p = nullptr;
  return 0;
}
[[gnu::noinline]] int nullDereference() {
  int* volatile p = nullptr;
  return *p;
}
[[gnu::noinline]] int wrongDowncast() {
  Base* b = new Other;
  Base* volatile vb = b;
  int v = static_cast<Derived*>(vb)->extra;
  delete b;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: sanitizer_probe FAULT\n", stderr);
    return 2;
  }
  const std::string_view fault = argv[1];
  int r = 0;
  if (fault == "signed-overflow") r = signedOverflow();
  else if (fault == "shift") r = shiftTooFar();
  else if (fault == "divide-by-zero") r = divideByZero();
  else if (fault == "global-overflow") r = globalOverflow();
  else if (fault == "index-out-of-bounds") r = indexOutOfBounds();
  else if (fault == "heap-overflow") r = heapOverflow();
  else if (fault == "use-after-free") r = useAfterFree();
  else if (fault == "use-after-return") r = useAfterReturn();
  else if (fault == "leak") r = leak();
  else if (fault == "null-dereference") r = nullDereference();
  else if (fault == "downcast") r = wrongDowncast();
  else if (fault == "none") r = 0;
  else {
    std::fprintf(stderr, "unknown fault %s\n", argv[1]);
    return 2;
  }
  std::printf("no fault seen (%d)\n", r);
  return 0;
}
