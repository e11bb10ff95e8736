// The physical limit of the spawn figure: N runs of a program, one after
// another, each with an argument vector shaped like a planned page's and
// /dev/null as its three streams, through posix_spawn and waitpid.
//
//   spawn_baseline PROGRAM N

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: spawn_baseline PROGRAM N\n");
    return 2;
  }
  const long n = atol(argv[2]);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  for (long i = 0; i < n; ++i) {
    char index[32];
    char output[96];
    char input[96];
    snprintf(index, sizeof index, "%ld", i % 7);
    snprintf(output, sizeof output, "out/file%06ld-Page-1.pdf", i);
    snprintf(input, sizeof input, "files/file%06ld.drawio", i);
    char* args[] = {argv[1], const_cast<char*>("--page-index"),
                    index,   const_cast<char*>("--output"),
                    output,  const_cast<char*>("--export"),
                    input,   nullptr};
    pid_t pid;
    if (posix_spawn(&pid, argv[1], &fa, nullptr, args, environ) != 0) {
      perror("posix_spawn");
      return 1;
    }
    int st;
    while (waitpid(pid, &st, 0) < 0) {
    }
  }
  return 0;
}
