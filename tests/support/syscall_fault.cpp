// Runs a program with one system call answered by a seccomp filter instead
// of the kernel: it returns -ERRNO without being made, or 0 where ERRNO is
// 0 (the call then seems to work and does nothing). For the tests of what
// the program does when the system refuses it, or lies to it.
// Usage: syscall_fault SYSCALL ERRNO PROGRAM [ARGUMENT...]
//   SYSCALL: setresuid, setgroups, ftruncate or fchmod
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: syscall_fault SYSCALL ERRNO PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  struct Known {
    const char* name;
    unsigned number;
  };
  const Known known[] = {{"setresuid", SYS_setresuid}, {"setgroups", SYS_setgroups}, {"ftruncate", SYS_ftruncate},
                        {"fchmod", SYS_fchmod}};
  unsigned number = ~0u;
  for (const Known& k : known)
    if (std::strcmp(k.name, argv[1]) == 0) number = k.number;
  if (number == ~0u) {
    std::fprintf(stderr, "syscall_fault: unknown system call %s\n", argv[1]);
    return 2;
  }
  const unsigned answer = static_cast<unsigned>(std::atoi(argv[2])) & SECCOMP_RET_DATA;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | answer),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("syscall_fault: seccomp");
    return 2;
  }
  execv(argv[3], argv + 3);
  std::perror("syscall_fault: exec");
  return 2;
}
