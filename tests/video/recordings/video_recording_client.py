"""Drives the engine's VideoRecordingService over its local socket.

  service SOCKET FOLDER
      FOLDER is the engine's recordings folder, where the test left take.mkv
      (a video), big.mkv (2.5 MiB of bytes), bad.mp4 (not a video),
      .hidden.mkv, notes.txt, a folder sub.mkv and the links up.mkv and
      away.mkv, which lead out of the folder; makes and cuts cut.mkv while
      it is downloaded; prints "ok" and the step after every step that
      passed.
  keep SOCKET
      adds recording 6 (WebM, split every 30 minutes) and leaves it loaded.
  kept SOCKET
      checks that recording 6 is loaded as it was added; prints "ok kept".
"""

import os
import sys

import grpc

from orvex_grpc import Engine, fail, message

SUCCESS, FAIL, INVALID = 1, 2, 3


def expect(what, got, wanted):
    if got != wanted:
        fail("%s: got %r, wanted %r" % (what, got, wanted))


def download(engine, name, metadata=None):
    """(status code, details, chunks) of a download."""
    method = engine.method("VideoRecordingService", "DownloadRecordedVideoFile")
    reply = engine.factory.GetPrototype(method.output_type)
    call = engine.channel.unary_stream("/audio_worker.VideoRecordingService/DownloadRecordedVideoFile",
                                       request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=reply.FromString)
    request = message("RecordedVideoFileRequest")
    request.file_name = name
    chunks = []
    try:
        for chunk in call(request, timeout=30, metadata=metadata):
            chunks.append(chunk)
        return grpc.StatusCode.OK, "", chunks
    except grpc.RpcError as error:
        return error.code(), error.details(), chunks


def recording(session_id, name, container=1):
    item = message("VideoRecording")
    item.session_id = session_id
    item.recording_name = name
    item.source.kind = 1  # an inbound video stream
    item.source.session_id = 700 + session_id
    item.container = container
    return item


def kept_recording():
    item = recording(6, "Kept", 3)
    item.split_minutes = 30
    return item


def main():
    engine = Engine(sys.argv[2])
    if sys.argv[1] == "keep":
        add = message("AddVideoRecordingsRequest")
        add.recordings.extend([kept_recording()])
        expect("keep", list(engine.call("VideoRecordingService", "AddVideoRecordings", add).status), [SUCCESS])
        print("ok keep", flush=True)
        return
    if sys.argv[1] == "kept":
        listed = engine.call("VideoRecordingService", "GetVideoRecordings").recordings
        expect("kept ids", [r.session_id for r in listed], [6])
        listed[0].ClearField("live_status")
        expect("kept", listed[0].SerializeToString(), kept_recording().SerializeToString())
        print("ok kept", flush=True)
        return
    if sys.argv[1] != "service":
        fail("unknown command " + sys.argv[1])
    folder = sys.argv[3]

    add = message("AddVideoRecordingsRequest")
    add.recordings.extend([recording(4, "Studio A"), recording(0, "no id"), recording(5, "Studio B", 2)])
    added = engine.call("VideoRecordingService", "AddVideoRecordings", add)
    expect("add statuses", list(added.status), [SUCCESS, INVALID, SUCCESS])
    expect("add errors", list(added.errors), ["", "a video recording needs a session id", ""])
    # A format the channel's encoder could not be set up for is refused also
    # when the container picks the codec.
    refused = [(recording(7, "too wide", 1), (8194, 64, 8), "video is limited to 8192 x 8192"),
               (recording(8, "odd width", 2), (353, 288, 8), "the width must be even for chroma subsampled video"),
               (recording(9, "nine bits", 3), (640, 480, 9), "video bit depth must be 8, 10 or 12"),
               (recording(10, "no such codec", 1), (0, 0, 0), "video is recorded as H.264, H.265, VP8, VP9 or AV1")]
    refused[-1][0].codec = 8  # the number after the last codec
    add = message("AddVideoRecordingsRequest")
    for item, (width, height, depth), _ in refused:
        item.format.width, item.format.height, item.format.bit_depth = width, height, depth
        add.recordings.append(item)
    added = engine.call("VideoRecordingService", "AddVideoRecordings", add)
    expect("refused statuses", list(added.status), [INVALID] * len(refused))
    expect("refused errors", list(added.errors), [error for _, _, error in refused])
    print("ok add", flush=True)

    ids = message("VideoRecordingIdsRequest")
    ids.session_ids.extend([4, 99])
    started = engine.call("VideoRecordingService", "StartVideoRecordings", ids)
    expect("start statuses", list(started.status), [SUCCESS, FAIL])
    expect("start errors", list(started.errors), ["", "no video recording 99"])
    listed = engine.call("VideoRecordingService", "GetVideoRecordings")
    expect("ids", [r.session_id for r in listed.recordings], [4, 5])
    expect("recording", [r.live_status.recording for r in listed.recordings], [True, False])
    expect("waiting", listed.recordings[0].live_status.waiting_for_keyframe, True)
    print("ok start", flush=True)

    files = engine.call("VideoRecordingService", "GetRecordedVideoFiles")
    expect("folder", files.folder, folder)
    if files.free_bytes <= 0:
        fail("free bytes %d" % files.free_bytes)
    by_name = {f.file_name: f for f in files.files}
    expect("listed", sorted(by_name), ["bad.mp4", "big.mkv", "take.mkv"])
    take = by_name["take.mkv"]
    expect("take", (take.container, take.codec_name, take.format.width, take.format.height, take.error,
                    take.in_progress), ("MKV", "H.264", 352, 288, "", False))
    if abs(take.duration_ms - 2000) > 40:
        fail("take lasts %d ms" % take.duration_ms)
    expect("bad", by_name["bad.mp4"].error, "the MP4 file is damaged or has no index")
    expect("big size", by_name["big.mkv"].size_bytes, 2621440)
    print("ok list", flush=True)

    code, details, chunks = download(engine, "big.mkv")
    expect("download", (code, details), (grpc.StatusCode.OK, ""))
    expect("chunk sizes", [len(c.data) for c in chunks], [1048576, 1048576, 524288])
    expect("total sizes", [c.total_size for c in chunks], [2621440, 0, 0])
    with open(os.path.join(folder, "big.mkv"), "rb") as f:
        expect("bytes", b"".join(c.data for c in chunks) == f.read(), True)
    print("ok download", flush=True)

    # A file cut by another program while it is downloaded (a gigabyte with
    # no blocks, cut after its first chunk arrived): the call ends with an
    # error, not as a whole file shorter than its total_size.
    cut = os.path.join(folder, "cut.mkv")
    with open(cut, "wb") as f:
        f.truncate(1 << 30)
    method = engine.method("VideoRecordingService", "DownloadRecordedVideoFile")
    reply = engine.factory.GetPrototype(method.output_type)
    call = engine.channel.unary_stream("/audio_worker.VideoRecordingService/DownloadRecordedVideoFile",
                                       request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=reply.FromString)
    request = message("RecordedVideoFileRequest")
    request.file_name = "cut.mkv"
    stream = call(request, timeout=30)
    first = next(stream)
    expect("announced", first.total_size, 1 << 30)
    os.truncate(cut, 1536 * 1024)
    received = len(first.data)
    try:
        for chunk in stream:
            received += len(chunk.data)
        fail("the download of a cut file ended OK after %d bytes" % received)
    except grpc.RpcError as error:
        expect("cut code", error.code(), grpc.StatusCode.DATA_LOSS)
        wanted = "cut.mkv ended after %d of its %d bytes while it was downloaded" % (received, 1 << 30)
        expect("cut text", error.details(), wanted)
    os.remove(cut)
    print("ok cut", flush=True)

    refusals = [("../x", "the file name can't start with a dot"),
                (".hidden.mkv", "the file name can't start with a dot"),
                ("a" * 157 + ".mkv", "the file name is too long"),
                ("notes.txt", "not a recording on this core"),
                ("gone.mkv", "gone.mkv is not on this core"),
                ("sub.mkv", "sub.mkv is not on this core"),
                ("up.mkv", "up.mkv is not on this core"),
                ("away.mkv", "away.mkv is not on this core")]
    for name, refusal in refusals:
        expect("download " + name, download(engine, name)[:2], (grpc.StatusCode.NOT_FOUND, refusal))
        request = message("RecordedVideoFileRequest")
        request.file_name = name
        deleted = engine.call("VideoRecordingService", "DeleteRecordedVideoFile", request)
        expect("delete " + name, (deleted.status, deleted.error), (INVALID, refusal))
    expect("links kept", [os.path.islink(os.path.join(folder, n)) for n in ("up.mkv", "away.mkv")], [True, True])
    print("ok refusals", flush=True)

    request = message("RecordedVideoFileRequest")
    request.file_name = "take.mkv"
    deleted = engine.call("VideoRecordingService", "DeleteRecordedVideoFile", request)
    expect("delete", (deleted.status, deleted.error), (SUCCESS, ""))
    expect("gone", os.path.exists(os.path.join(folder, "take.mkv")), False)
    events = engine.call("SystemEventService", "GetRecentEvents", {"limit": 0})
    noted = [e.detail for e in events.events if e.title == "Video recording deleted"]
    expect("event", noted, ["take.mkv by local socket"])
    print("ok delete", flush=True)

    ids = message("VideoRecordingIdsRequest")
    ids.session_ids.extend([4, 5])
    removed = engine.call("VideoRecordingService", "RemoveVideoRecordings", ids)
    expect("remove", list(removed.status), [SUCCESS, SUCCESS])
    ids = message("VideoRecordingIdsRequest")
    ids.session_ids.extend([4])
    stopped = engine.call("VideoRecordingService", "StopVideoRecordings", ids)
    expect("stop removed", (list(stopped.status), list(stopped.errors)), ([FAIL], ["no video recording 4"]))
    expect("empty", len(engine.call("VideoRecordingService", "GetVideoRecordings").recordings), 0)
    print("ok remove", flush=True)


if __name__ == "__main__":
    main()
