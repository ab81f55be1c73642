/* Runs one command and reports what it cost:
 *   measure OUT -- COMMAND [ARG...]
 * COMMAND's standard output goes to the file OUT, its standard error is kept
 * as is. One line on standard output afterwards:
 *   wall_ns user_us sys_us maxrss_kb exit_status
 * CPU and peak RSS cover COMMAND and every descendant that it waited for. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char **argv) {
  if (argc < 4 || strcmp(argv[2], "--") != 0) {
    fprintf(stderr, "usage: measure OUT -- COMMAND [ARG...]\n");
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  long long start = now_ns();
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[3], &actions, NULL, argv + 3, environ);
  if (rc != 0) {
    fprintf(stderr, "measure: cannot run %s: %s\n", argv[3], strerror(rc));
    return 2;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) {
    perror("measure: waitpid");
    return 2;
  }
  long long wall = now_ns() - start;

  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  long long user = (long long)usage.ru_utime.tv_sec * 1000000LL + usage.ru_utime.tv_usec;
  long long sys = (long long)usage.ru_stime.tv_sec * 1000000LL + usage.ru_stime.tv_usec;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%lld %lld %lld %ld %d\n", wall, user, sys, usage.ru_maxrss, code);
  return 0;
}
