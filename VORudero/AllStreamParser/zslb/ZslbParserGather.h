#pragma once
// What the ZSLB source files share about replies: the gatherer (the kit's read
// into a bounded buffer until a condition holds, within the receive limit, cut
// short by the stop it is given) and the pause before an MCTP reply is read.
#include "VORudero/AllStreamParser/zslb/ZslbParser.h"
#include "base/SessionKit.h"

// The device answers an MCTP call after this pause.
inline constexpr int kMctpReplyPauseMs = 5;

template <class Done>
inline bool ZslbParser::gather(int fd, vor::ByteBuffer& buf, const vor::StopSignal& stop, Done done) {
    return vor::ReadUntil(fd, buf, vor::RecvDeadline(), stop, done) == vor::ReadResult::Ok;
}
