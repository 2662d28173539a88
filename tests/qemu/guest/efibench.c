/* Times reads and writes of one efivarfs file from inside the guest: each
 * read is a GetVariable (the kernel may ask for the size first), each write
 * a SetVariable. Prints the average per call in microseconds. efivarfs
 * makes every variable outside its short list immutable: the helper clears
 * that flag after the first write, as chattr -i does.
 *   efibench PATH COUNT read|write
 *   efibench PATH 0 unlock      clears the immutable flag only (busybox has no chattr) */
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int unlock(int fd) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return -1;
  if (!(flags & FS_IMMUTABLE_FL)) return 0;
  flags &= ~FS_IMMUTABLE_FL;
  return ioctl(fd, FS_IOC_SETFLAGS, &flags);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: efibench PATH COUNT read|write|unlock\n");
    return 2;
  }
  const char *path = argv[1];
  long count = strtol(argv[2], NULL, 10);
  int writing = strcmp(argv[3], "write") == 0;
  if (strcmp(argv[3], "unlock") == 0) {
    int fd = open(path, O_RDONLY);
    if (fd < 0 || unlock(fd) != 0) {
      fprintf(stderr, "efibench: unlock %s: %s\n", path, strerror(errno));
      return 1;
    }
    close(fd);
    return 0;
  }
  unsigned char buf[4 + 64];
  unsigned int attrs = 7; /* non-volatile, boot service, runtime */
  memcpy(buf, &attrs, 4);
  double start = now();
  for (long i = 0; i < count; i++) {
    int fd = open(path, writing ? O_WRONLY | O_CREAT : O_RDONLY, 0644);
    if (fd < 0) {
      fprintf(stderr, "efibench: open %s: %s\n", path, strerror(errno));
      return 1;
    }
    ssize_t n;
    if (writing) {
      snprintf((char *)buf + 4, 64, "value %08ld", i);
      n = write(fd, buf, 4 + 14);
    } else {
      n = read(fd, buf, sizeof buf);
    }
    if (n < 0) {
      fprintf(stderr, "efibench: %s %s: %s\n", argv[3], path, strerror(errno));
      return 1;
    }
    if (writing && i == 0) unlock(fd);
    close(fd);
  }
  double seconds = now() - start;
  printf("efibench %s %ld calls %.1f us per call\n", argv[3], count, seconds / count * 1e6);
  return 0;
}
