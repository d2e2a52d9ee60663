#pragma once

// Small descriptor helpers shared by the TCP, TLS and DTLS transports and the
// link test. None of them logs; each reports through its result.

namespace orvex {

// Shuts the socket down both ways to wake a thread blocked in accept or
// receive on it; the descriptor stays open. Does nothing for a negative one.
void WakeBlockedSocket(int fd);
// Receive time-out of ms milliseconds; true when the option was accepted.
bool SetReceiveTimeout(int fd, int ms);
bool SetSocketBlocking(int fd, bool blocking);
// poll() result for one descriptor: > 0 ready, 0 time-out, < 0 error.
int WaitForReadable(int fd, int timeoutMs);
int WaitForWritable(int fd, int timeoutMs);
int LastSocketError();
// True for the error of a receive that hit its time-out (EAGAIN/EWOULDBLOCK).
bool IsReceiveTimeout(int error);

}  // namespace orvex
