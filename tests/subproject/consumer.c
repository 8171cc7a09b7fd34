/*
 * A program of another project, linked with IOCP::IOCP: prints the version it was compiled
 * against and the client count of the idle server, read through the library.
 */
#include <stdio.h>

#include "IOCP.h"
#include "IOCPVersion.h"

int main(void) {
    int clients = -1;
    HX_IOCP_GETCLIENTCOUNT(&clients);
    printf("IOCP %d.%d.%d (%s), %d clients\n", HX_IOCP_VERSION_MAJOR, HX_IOCP_VERSION_MINOR,
           HX_IOCP_VERSION_PATCH, HX_IOCP_VERSION_STRING, clients);
    return 0;
}
