/* Passing one open descriptor over a connected local socket. */
#ifndef QUARN_FDPASS_H
#define QUARN_FDPASS_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or -1 (logged) when the data byte did not go out. */
int fdpass_send_fd(int sock, int fd);
/* The received descriptor (close-on-exec), or -1. */
int fdpass_read_fd(int sock);

#ifdef __cplusplus
}
#endif
#endif
