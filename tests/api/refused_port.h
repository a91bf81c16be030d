/* A loopback port that is bound but never listened on, so a connection to it is refused. The
 * socket stays open until the program ends, so that nothing else can take the port meanwhile.
 * Returns the port, or -1. (POSIX sockets or Winsock, one source file each.) */
#ifndef QEVOPAY_TESTS_API_REFUSED_PORT_H_
#define QEVOPAY_TESTS_API_REFUSED_PORT_H_

int TakeRefusedPort(void);

#endif /* QEVOPAY_TESTS_API_REFUSED_PORT_H_ */
