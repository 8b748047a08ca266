#include "app/ConsoleApplication.h"

#include <malloc.h>

int main(int argc, char** argv)
{
    // Transfers of up to several MiB are allocated and freed by the thousand: keep them in
    // the heap (no mmap and munmap each time) and keep freed memory instead of handing it
    // back and faulting it in again on the next transfer.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    return ConsoleApplication::runMain(argc, argv);
}
