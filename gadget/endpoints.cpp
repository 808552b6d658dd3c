/*
 * Asks FunctionFS for an endpoint's current descriptor and wraps the raw Linux AIO system calls,
 * so that transfers are queued with submit() and collected one at a time with next().
 */
#include "gadget/endpoints.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "proto/bytes.h"
#include "gadget/ffs_descriptors.h"

namespace tovira {

namespace gadget {

bool endpointInfo(int fd, EndpointInfo& info) {
    usb_endpoint_descriptor desc = {};
    if (::ioctl(fd, FUNCTIONFS_ENDPOINT_DESC, &desc) < 0) return false;
    // Bits 0 to 10 of wMaxPacketSize hold the packet size; the mask drops the bits above them.
    // 0x0200 gives 512.
    info.packet = uint16_t(proto::getU16(reinterpret_cast<const uint8_t*>(&desc.wMaxPacketSize)) & 0x7FF);
    info.address = desc.bEndpointAddress;
    return info.packet != 0;
}

const char* speedName(uint16_t packet) {
    switch (packet) {
        case kFullSpeedPacket: return "full speed";
        case kHighSpeedPacket: return "high speed";
        case kSuperSpeedPacket: return "super speed";
        default: return "unknown speed";
    }
}

EndpointAio::EndpointAio(size_t depth) {
    if (::syscall(SYS_io_setup, long(depth), &ctx) != 0) ctx = 0;
}

EndpointAio::~EndpointAio() {
    if (ctx) ::syscall(SYS_io_destroy, ctx);
}

bool EndpointAio::submit(int fd, bool in, const uint8_t* data, size_t len, uint64_t tag) {
    iocb cb = {};
    cb.aio_data = tag;
    cb.aio_fildes = uint32_t(fd);
    cb.aio_lio_opcode = in ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
    cb.aio_buf = reinterpret_cast<uintptr_t>(data);
    cb.aio_nbytes = len;
    iocb* list[1] = {&cb};
    // The kernel copies the control block during the call, so cb may live on the stack; the buffer
    // at data must last until the completion arrives.
    return ::syscall(SYS_io_submit, ctx, 1L, list) == 1;
}

bool EndpointAio::next(uint64_t& tag, long long& result) {
    io_event event = {};
    long n = ::syscall(SYS_io_getevents, ctx, 1L, 1L, &event, nullptr);
    if (n != 1) {
        // No event and no error is reported as EINTR, so that a caller simply waits again.
        if (n == 0) errno = EINTR;
        return false;
    }
    tag = event.data;
    result = event.res;
    return true;
}

}  // namespace gadget

}  // namespace tovira
