# The protocol table: one row per protocol, under the one name that its folder
# (VORudero/AllStreamParser/NAME/), its fake, its fuzz targets, its benches and its
# test programs go by. A row declares what the build registers for the protocol:
#
#   vor_protocol(NAME
#     [CODEC stem...]        the codec suite NAME_tests, from tests/parsers/test_NAME_<stem>.cpp
#                            (default: codec)
#     [SESSION stem...]      the session suite NAME_session_tests against the fake, also run
#                            under ThreadSanitizer (label tsan; default: session; NONE: no suite)
#     [SUITES suite[:label]...]
#                            further suites NAME_<suite>_tests, from test_NAME_<suite>.cpp
#     [LIBS lib...]          what the suites link besides parsers and the fakes
#     [FUZZ reader[:dict]...]
#                            fuzz target NAME_<reader> from fuzz/NAME_<reader>.cpp, its corpus
#                            in fuzz/corpus/NAME_<reader>/, its dictionary fuzz/<dict>.dict
#     [FUZZ_SOURCES file...]  what the fuzz targets compile besides their own file (a reference
#                            from tests/kit they check against), relative to the top folder
#     [BENCH bench...]       bench_NAME_<bench> from bench/NAME_<bench>.cpp; "parser" is the
#                            parsing benchmark (Google Benchmark, bench/ParserBench.h)
#     [BENCH_LIBS lib...])   what the benches link besides parsers and the fakes
#
# Adding a protocol is its folder, its fake in tests/fakes and one row here.
# tests/parsers, fuzz and bench each register their part of every row
# (vor_protocol_tests, vor_protocol_fuzzers, vor_protocol_benches), so the
# programs build and run in the folders they always had.

function(vor_protocol name)
  cmake_parse_arguments(P "" "" "CODEC;SESSION;SUITES;LIBS;FUZZ;FUZZ_SOURCES;BENCH;BENCH_LIBS" ${ARGN})
  if(P_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vor_protocol(${name}): unknown arguments ${P_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/VORudero/AllStreamParser/${name})
    message(FATAL_ERROR "vor_protocol(${name}): no folder VORudero/AllStreamParser/${name}")
  endif()
  if(NOT P_CODEC)
    set(P_CODEC codec)
  endif()
  if(NOT P_SESSION)
    set(P_SESSION session)
  elseif(P_SESSION STREQUAL "NONE")
    set(P_SESSION "")
  endif()
  set_property(GLOBAL APPEND PROPERTY VOR_PROTOCOLS ${name})
  foreach(key CODEC SESSION SUITES LIBS FUZZ FUZZ_SOURCES BENCH BENCH_LIBS)
    set_property(GLOBAL PROPERTY VOR_PROTOCOL_${name}_${key} "${P_${key}}")
  endforeach()
endfunction()

# Sets out to the row's list KEY of protocol name.
function(vor_protocol_get out name key)
  get_property(value GLOBAL PROPERTY VOR_PROTOCOL_${name}_${key})
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The test programs of every row (called in tests/parsers).
function(vor_protocol_tests)
  get_property(protocols GLOBAL PROPERTY VOR_PROTOCOLS)
  foreach(p IN LISTS protocols)
    vor_protocol_get(libs ${p} LIBS)
    set(libs parsers vor_fakes ${libs})
    foreach(kind CODEC SESSION)
      vor_protocol_get(stems ${p} ${kind})
      if(NOT stems)
        continue()
      endif()
      set(sources "")
      foreach(stem IN LISTS stems)
        list(APPEND sources ${PROJECT_SOURCE_DIR}/tests/parsers/test_${p}_${stem}.cpp)
      endforeach()
      if(kind STREQUAL "CODEC")
        vor_add_test(${p}_tests SOURCES ${sources} LIBS ${libs})
      else()
        vor_add_test(${p}_session_tests SOURCES ${sources} LIBS ${libs} LABELS tsan)
      endif()
    endforeach()
    vor_protocol_get(suites ${p} SUITES)
    foreach(item IN LISTS suites)
      string(REPLACE ":" ";" parts "${item}")
      list(POP_FRONT parts suite)
      vor_add_test(${p}_${suite}_tests
        SOURCES ${PROJECT_SOURCE_DIR}/tests/parsers/test_${p}_${suite}.cpp
        LIBS ${libs}
        LABELS ${parts})
    endforeach()
  endforeach()
endfunction()

# The fuzz targets of every row (called in fuzz/, after vor_add_fuzzer).
function(vor_protocol_fuzzers)
  get_property(protocols GLOBAL PROPERTY VOR_PROTOCOLS)
  foreach(p IN LISTS protocols)
    vor_protocol_get(readers ${p} FUZZ)
    vor_protocol_get(extra ${p} FUZZ_SOURCES)
    list(TRANSFORM extra PREPEND ${PROJECT_SOURCE_DIR}/)
    foreach(item IN LISTS readers)
      string(REPLACE ":" ";" parts "${item}")
      list(POP_FRONT parts reader)
      set(dict "")
      if(parts)
        set(dict DICT ${parts}.dict)
      endif()
      vor_add_fuzzer(${p}_${reader} SOURCES ${extra} LIBS parsers ${dict})
    endforeach()
  endforeach()
endfunction()

# The benches of every row (called in bench/, after vor_add_bench).
function(vor_protocol_benches)
  get_property(protocols GLOBAL PROPERTY VOR_PROTOCOLS)
  foreach(p IN LISTS protocols)
    vor_protocol_get(benches ${p} BENCH)
    vor_protocol_get(libs ${p} BENCH_LIBS)
    foreach(b IN LISTS benches)
      set(extra "")
      if(b STREQUAL "parser")
        set(extra benchmark::benchmark)
      endif()
      vor_add_bench(${p}_${b} LIBS parsers vor_fakes ${extra} ${libs})
    endforeach()
  endforeach()
endfunction()

# ---- the rows ----

# DVRIP (player type 4), the model class: its codec's texts and the command
# connection's byte path; the session against the fake device, its media
# connection and live stream.
vor_protocol(dvrip
  CODEC   text replies
  SESSION session media
  LIBS    JsonCpp::JsonCpp
  FUZZ    command:dvrip json_replies:dvrip_json login_reply:dvrip media:dvrip serial_reply:dvrip_lookup
  BENCH   parser loopback)

# DVRIP over P2P links (player type 11): the codec alone, the session against
# the fake rendezvous server, relay and device peer, and the same through two
# NAT routers in network namespaces (root only; skips otherwise).
vor_protocol(hzxmnet
  SUITES  netns
  FUZZ    messages:dvrip_json
  BENCH   parser link netns)

# OWSP (player type 0): the codec and framer alone, the session against the fake
# device and DDNS services.
vor_protocol(owsp
  FUZZ    ddns stream
  BENCH   parser)

# HzZl (player type 8): wire format and byte paths, then sessions against the
# fake device and registration server.
vor_protocol(hzzl
  FUZZ    stream
  BENCH   parser)

# ZSLB (player type 1): wire formats and byte paths, sessions against the fake
# device; record search, playback and PTZ; MCTP channel, alarm, motion and
# recording settings, and MCTP network settings by area.
vor_protocol(zslb
  SUITES  playback:tsan mctp_settings:tsan mctp_network:tsan
  FUZZ    alarm mctp mctp_channel mctp_session search stream
  BENCH   parser)

# Kest (player type 13).
vor_protocol(kest
  FUZZ    stream
  BENCH   parser)

# SDVR (player type 2).
vor_protocol(sdvr
  FUZZ    control media replies
  BENCH   parser)

# Qhkj (player type 14): the session decodes the device's audio with the
# player's decoder.
vor_protocol(qhkj
  LIBS    player
  FUZZ    stream
  BENCH   parser)

# QQZM (player type 16) with its DES module. Its sessions run in the BXS session
# suite, which shares their helpers.
vor_protocol(qqzm
  CODEC   codec des
  SESSION NONE
  FUZZ    stream)

# BXS (player type 15); the session suite holds QQZM's sessions too.
vor_protocol(bxs
  FUZZ    stream
  BENCH   parser)

# ZSXW (player type 6): wire format and the program-stream demultiplexer (against
# the ffmpeg command line and zlib); the program-stream layouts against the
# ffmpeg command line's demultiplexing and FFmpeg's decoder; the bench also runs
# FFmpeg's demultiplexer on the same bytes. The stream's fuzz target also drives
# the kit's packets-of-a-frame reference.
vor_protocol(zsxw
  SUITES  program_stream
  LIBS    ZLIB::ZLIB PkgConfig::FFMPEG
  FUZZ    stream
  FUZZ_SOURCES tests/kit/PsPacketsReference.cpp
  BENCH   parser
  BENCH_LIBS PkgConfig::FFMPEG)

# RM (player type 3).
vor_protocol(rm
  FUZZ    messages replies stream
  BENCH   parser)
