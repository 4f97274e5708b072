#pragma once
// The two encodings of metric points the aggregator agent reads: the big-endian binary record and
// the text line.
//
// Record: u16 total length (header included), u16 number of points, u64 host, u32 Unix seconds,
// then per point: f64 value bits, kind letter, u8 name length, the name's bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/telemetry/telemetry.h"

namespace zr::core::aggregator {

using telemetry::Observation;

inline constexpr size_t kRecordHeaderLen = 16;
inline constexpr size_t kPointHeaderLen = 10;
// One UDP datagram; one record on the UNIX stream.
inline constexpr size_t kPacketRecordCap = 508;
inline constexpr size_t kStreamRecordCap = 7735;

struct EncodeResult {
  size_t Consumed = 0;        // observations taken from the front of the list: encoded or dropped
  size_t Points = 0;          // points in the record; 0: nothing was written
  size_t Len = 0;             // record bytes
  size_t Dropped = 0;         // observations left out for a name of more than 255 bytes
  size_t DroppedNameLen = 0;  // the name length of the last of them
};

// Encodes one record into buf (its size is the capacity) from the front of obs: points in list
// order while the record stays within the capacity; a point whose name cannot be represented (more
// than 255 bytes) is left out alone. Host and time stamp come from the first encoded point. The
// caller passes the observations after Consumed to the next call. Points == 0 and Consumed == 0:
// nothing fits (an empty list, or a first point longer than the capacity).
EncodeResult encodeObservationsBinbuf(std::span<const Observation> obs, std::span<uint8_t> buf);

// The same record from a sample's points, starting at its from-th point (in the points' order, the
// order GetObservations gives): the senders encode straight from the sample, with no flat copy.
EncodeResult encodeSampleBinbuf(const telemetry::Sample& s, size_t from, std::span<uint8_t> buf);

// Appends the text line of o ("7 a.b 1.5 g", host left out when 0; a timer divided by 1000 with
// "us"). A kind other than c, d, g and t throws zr::Panic "unimplemented type<kind>".
void encodeObservation(const Observation& o, std::string& buf);

}  // namespace zr::core::aggregator
