// A trivial host for the tests of scripts/with-token: copies standard input to standard output
// byte for byte, writes its arguments to standard error as "args: A|B|...", and exits with the
// number given as its first argument.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  char chunk[4096];
  for (std::size_t got = 0; (got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;) std::fwrite(chunk, 1, got, stdout);
  std::fputs("args: ", stderr);
  for (int i = 1; i < argc; ++i) std::fprintf(stderr, "%s%s", i > 1 ? "|" : "", argv[i]);
  std::fputs("\n", stderr);
  return argc > 1 ? std::atoi(argv[1]) : 0;
}
