// Options the address sanitizer's run time reads before the environment's
// ASAN_OPTIONS (which still overrides each one), so that they hold for every
// start of a sanitized executable, also where the environment is not ours: a
// login through sshd or smbd runs the installed one with an environment of
// their own.
//
// handle_sigill: the undefined-behaviour checks end in a trap instruction
// (-fsanitize-undefined-trap-on-error); the sanitizer's SIGILL handler makes
// that a report with the stack of the fault and a failing exit instead of a
// bare "Illegal instruction".

extern "C" [[gnu::visibility("default"), gnu::used]] const char* __asan_default_options() {
  return "handle_sigill=1";
}
