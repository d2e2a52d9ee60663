/*
 * Gives the header's extern status text its single definition.
 */
#include "RpcServer/reactors/QueuedWriteReactor.h"

const char kClientNotReadingMessage[] = "Client is not reading the stream";
