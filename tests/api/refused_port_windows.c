/*
 * Starts Winsock, binds port 0 on loopback and reads back the number the system chose. WSACleanup
 * is not called after success, since it would close the socket that holds the port.
 */
#include <string.h>
#include <winsock2.h>

#include "api/refused_port.h"

int TakeRefusedPort(void) {
  WSADATA data;
  struct sockaddr_in address;
  int length = sizeof address;
  SOCKET fd;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return -1;
  fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) return -1;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0 ||
      getsockname(fd, (struct sockaddr*)&address, &length) != 0) {
    closesocket(fd);
    return -1;
  }
  return ntohs(address.sin_port);
}
