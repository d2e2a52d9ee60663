"""Client of PanelVideoProcessTest: video on the engine's own panel
application in headless Chromium, each page's camera a clip ffmpeg made.
  SOCKET DATA_FOLDER PORT SPKI WAV_A WAV_B ARTEFACTS DIST MODE
MODE "share": A's role shares its camera; B, on party line 5 with A, lists
it, opens a window and decodes it; the same camera leaves the engine on an
RTP video stream that ffprobe judges; a monitor connection views an inbound
VP8 stream ffmpeg sends, closed as stopped when the stream goes, and one
that starts sending 1600x900 only after the window opened, which it gets
1280 wide; A's role stops allowing its camera.
MODE "protected": both roles require ML-KEM and ask for VP9; the pages
negotiate VP8 and seal and open its frames; B decodes A's camera through
the engine.
MODE "second_camera": A's page offers a second camera section beside the
first; B's window on A's camera decodes the second one's pictures alone.
"""

import json
import os
import subprocess
import sys
import time

from free_ports import free_udp_port, wait_udp_bound
import owned_processes
from orvex_grpc import Engine, fail
from panel_page import Page
from panel_web_client import Visit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine"))
from panel_protocol_client import call, make_user  # noqa: E402

# The first inbound-rtp video statistics of the page's connection (pc given by the expression).
INBOUND_VIDEO = r"""
const done = arguments[arguments.length - 1];
const pc = eval(arguments[0]);
if (!pc) { done(null); return; }
pc.getStats().then((report) => {
  let found = null;
  const codecs = new Map();
  report.forEach((s) => { if (s.type === 'codec') codecs.set(s.id, s.mimeType); });
  report.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video' && (!found || (s.framesDecoded || 0) > found.framesDecoded))
      found = {framesDecoded: s.framesDecoded || 0, frameWidth: s.frameWidth || 0, frameHeight: s.frameHeight || 0,
               framesPerSecond: s.framesPerSecond || 0, codec: codecs.get(s.codecId) || '', mid: s.mid || ''};
  });
  done(found);
}, () => done(null));
"""

# A monitor connection in a page of its own: "orvex.monitor_auth", an audio
# transceiver to receive and one receive-only video transceiver, offered at once.
MONITOR = r"""
const [token] = arguments;
const done = arguments[arguments.length - 1];
(async () => {
  const ws = new WebSocket('wss://' + location.host + '/ws');
  window.monitorFrames = [];
  const pc = new RTCPeerConnection({iceServers: []});
  window.monitorPc = pc;
  ws.onmessage = async (event) => {
    const frame = JSON.parse(event.data);
    window.monitorFrames.push(frame);
    if (frame.type === 'answer') await pc.setRemoteDescription({type: 'answer', sdp: frame.sdp});
    if (frame.type === 'candidate') { try { await pc.addIceCandidate({candidate: frame.candidate, sdpMid: frame.sdpMid}); } catch (e) {} }
  };
  window.monitorSocket = ws;
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
  ws.send(JSON.stringify({type: 'orvex.monitor_auth', token}));
  pc.addTransceiver('audio', {direction: 'recvonly'});
  const video = pc.addTransceiver('video', {direction: 'recvonly'});
  pc.ontrack = (event) => {
    if (event.track.kind !== 'video') return;
    const element = document.createElement('video');
    element.muted = true; element.autoplay = true; element.srcObject = new MediaStream([event.track]);
    document.body.append(element);
  };
  pc.onicecandidate = (event) => {
    if (event.candidate) ws.send(JSON.stringify({type: 'candidate', candidate: event.candidate.candidate, sdpMid: event.candidate.sdpMid}));
  };
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  ws.send(JSON.stringify({type: 'offer', sdp: offer.sdp}));
  const deadline = performance.now() + 25000;
  while (performance.now() < deadline && pc.connectionState !== 'connected') await new Promise(r => setTimeout(r, 100));
  done({state: pc.connectionState, mid: video.mid});
})().catch((e) => done({error: String(e)}));
"""


def expect(what, got, wanted):
    if got != wanted:
        fail("%s: got %r, wanted %r" % (what, got, wanted))


def make_clip(folder):
    """Three seconds of a moving 640x360 picture at 30 frames per second, the pages' camera."""
    clip = os.path.join(folder, "camera.y4m")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=640x360:rate=30", "-t", "3", "-pix_fmt", "yuv420p", clip], check=True, timeout=120)
    return clip


def decoded(visit, pc_expression, what, width=None, frames=15, timeout=40.0):
    """Waits until the page's connection has decoded frames of video; returns its statistics."""
    deadline = time.time() + timeout
    stats = None
    while time.time() < deadline:
        stats = visit.driver.execute_async_script(INBOUND_VIDEO, pc_expression)
        if stats and stats["framesDecoded"] >= frames and (width is None or stats["frameWidth"] == width):
            print("%s: %s" % (what, json.dumps(stats)), flush=True)
            return stats
        time.sleep(0.25)
    fail("%s: no decoded video (%s)" % (what, stats))


def connected(visit):
    visit.wait("connected", "return document.querySelector('#connection-state') && "
               "document.querySelector('#connection-state').dataset.state === 'connected';", timeout=40)


def camera_entry(visit, user, present=True, timeout=30.0):
    """The source id of user's camera in the page's list; with present False, waits until it is gone."""
    find = ("const n = [...document.querySelectorAll('#video-sources .video-source')].find(e => "
            "e.dataset.kind === 'camera' && e.textContent === arguments[0]);")
    if present:
        return visit.wait(user + "'s camera listed", find + " return n ? n.dataset.sourceId : '';", user, timeout=timeout)
    visit.wait(user + "'s camera gone", find + " return !n;", user, timeout=timeout)
    return ""


def open_window(visit, source_id):
    visit.js("document.querySelector(\"#video-sources .video-source[data-source-id='\" + arguments[0] + \"'] .video-open\").click();",
             source_id)
    return visit.frame("the subscription to " + source_id,
                       "f.type === 'orvex.video_subscribe' && f.sourceId === '%s'" % source_id, timeout=30)


def set_roles(engine, camera_share, protected=False):
    extra = {"panelEncryption": "PANEL_ENCRYPTION_REQUIRED", "videoProfile": {"codec": "PANEL_VIDEO_CODEC_VP9"}} \
        if protected else {}
    call(engine, "WebUserService", "SetRoles", {"roles": [
        dict({"roleId": 1, "name": "Camera", "partyLineIds": [5], "video": {"allowCameraShare": camera_share}}, **extra),
        dict({"roleId": 2, "name": "Viewer", "partyLineIds": [5, 6]}, **extra),
        {"roleId": 3, "name": "Elsewhere", "partyLineIds": [6]}]})


def set_up(engine, port):
    call(engine, "PartyLineService", "AddPartyLines", {"partylines": [
        {"partyLineId": 5, "partyLineName": "Five"}, {"partyLineId": 6, "partyLineName": "Six"}]})


def ann_and_ben(engine, folder, port, spki, wav_a, wav_b, protected=False):
    """Party lines, roles, the users ann (may share its camera) and ben, and a page for each, both cameras the clip."""
    set_up(engine, port)
    set_roles(engine, True, protected=protected)
    make_user(engine, port, "ann", 1)
    make_user(engine, port, "ben", 2)
    clip = make_clip(folder)
    return Visit(port, spki, wav_a, folder, clip), Visit(port, spki, wav_b, folder, clip)


def ann_shares_ben_lists(a, b):
    """A (ann) signs in and shares its camera, B (ben) signs in and lists it; the camera's source id."""
    a.sign_in("ann", "panel secret")
    connected(a)
    a.frame("A may share", "f.type === 'orvex.video_sources' && f.canShareCamera === true")
    a.shown("#camera-toggle")
    a.click("#camera-toggle")
    b.sign_in("ben", "panel secret")
    connected(b)
    return camera_entry(b, "ann")


def share(engine, folder, port, spki, wav_a, wav_b, artefacts, dist):
    a, b = ann_and_ben(engine, folder, port, spki, wav_a, wav_b)
    make_user(engine, port, "cid", 3)
    c = monitor = feed = None
    try:
        camera = ann_shares_ben_lists(a, b)
        print("B lists A's camera as %s" % camera, flush=True)
        expect("A's camera frame", {k: v for k, v in b.frame("the list", "f.type === 'orvex.video_sources' && f.sources.length > 0")
                                    ["sources"][0].items()}, {"sourceId": camera, "label": "ann", "kind": "camera", "userId": "ann"})
        expect("B subscribes", open_window(b, camera)["status"], "success")
        b.wait("B's window plays", "const v = document.querySelector('.video-window video'); return v && v.videoWidth > 0;",
               timeout=40)
        stats = decoded(b, "window.orvexPanel.pc", "B decodes A's camera", width=640)
        expect("B's picture", (stats["frameWidth"], stats["frameHeight"], stats["codec"]), (640, 360, "video/VP8"))
        b.screenshot(artefacts, "video-window", ["#video-grid .video-window"])
        if "null" in b.text_of("#video-windows").split():
            fail("the video panel shows %r" % b.text_of("#video-windows"))
        # A third panel on line 6 alone does not list A's camera, nor may it view it.
        c = Visit(port, spki, wav_b, folder)
        c.sign_in("cid", "panel secret")
        connected(c)
        c.frame("C's list", "f.type === 'orvex.video_sources'")
        if c.js("return document.querySelectorAll('#video-sources .video-source').length;"):
            fail("C lists a camera it shares no party line with")

        # The same camera on an RTP video stream: ffmpeg records it, ffprobe judges it.
        connection = int(camera.split("/")[1])
        rtp_port = free_udp_port()
        sdp = os.path.join(folder, "camera.sdp")
        with open(sdp, "w") as out:
            out.write("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=camera\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                      "m=video %d RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n" % rtp_port)
        recorded = os.path.join(folder, "camera.webm")
        # Forty pictures, however fast the browser encodes them: a busy host
        # slows its encoder, not what the engine passes on.
        recorder = owned_processes.popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist",
                                     "file,udp,rtp", "-i", sdp, "-frames:v", "40", "-c", "copy", recorded],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The stream's first picture is the keyframe ffmpeg needs: not before it listens.
        if not wait_udp_bound(rtp_port):
            fail("ffmpeg never listened on %d" % rtp_port)
        call(engine, "VideoStreamService", "AddVideoOutboundStreams", {"streams": [{
            "sessionId": 90, "streamName": "ann's camera",
            "destinationAddresses": [{"ipAddress": "127.0.0.1", "port": rtp_port}],
            "codec": "VIDEO_CODEC_VP8", "payloadType": 96,
            # The camera's own size: its pictures pass through untouched.
            "format": {"fpsNum": 30, "fpsDen": 1},
            "source": {"kind": "VIDEO_SOURCE_WEBRTC", "sessionId": connection}}]})
        try:
            _, errors = recorder.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            recorder.kill()
            fail("ffmpeg recorded nothing of the camera's stream")
        listed = engine.invoke("VideoStreamService", "GetVideoStreams", {}).outbound_streams
        print("the camera's stream: %s" % str(listed).replace("\n", " "), flush=True)
        call(engine, "VideoStreamService", "RemoveVideoOutboundStreams", {"sessionIds": [90]})
        probe = json.loads(subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json",
                                           recorded], capture_output=True, text=True, timeout=60).stdout or "{}")
        if not probe.get("streams"):
            fail("ffmpeg recorded nothing of the camera's stream: %s" % errors.decode(errors="replace")[-2000:])
        video = probe["streams"][0]
        print("ffprobe of the camera's stream: %s %sx%s, %s frames at %s" % (
            video["codec_name"], video["width"], video["height"], video.get("nb_read_frames"),
            video.get("r_frame_rate")), flush=True)
        # The browser sends the clip's 640x360, or a 16:9 picture it scaled down for its bandwidth.
        expect("the stream's codec", video["codec_name"], "vp8")
        if video["width"] * 9 != video["height"] * 16 or not 160 <= video["width"] <= 640:
            fail("the camera's stream is %sx%s" % (video["width"], video["height"]))
        if int(video.get("nb_read_frames", 0)) < 30:
            fail("the camera's stream carried %s decodable frames of 40" % video.get("nb_read_frames"))

        # A monitor connection views an inbound VP8 stream that ffmpeg sends.
        inbound_port = free_udp_port()
        call(engine, "VideoStreamService", "AddVideoInboundStreams", {"streams": [{
            "sessionId": 70, "streamName": "Stage feed", "source_address": {"ipAddress": "127.0.0.1", "port": inbound_port},
            "codec": "VIDEO_CODEC_VP8", "format": {"width": 640, "height": 360, "fpsNum": 25, "fpsDen": 1}}]})
        feed = owned_processes.popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                 "testsrc2=size=640x360:rate=25", "-t", "60", "-pix_fmt", "yuv420p", "-c:v", "libvpx",
                                 "-deadline", "realtime", "-cpu-used", "8", "-b:v", "1M", "-g", "25", "-f", "rtp",
                                 "rtp://127.0.0.1:%d?pkt_size=1200" % inbound_port],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        token = engine.invoke("WebUserService", "CreateMonitorToken", {"requestedBy": "Video desk"}).token
        monitor = Page(port, spki, wav_b, folder)
        opened = monitor.driver.execute_async_script(MONITOR, token)
        expect("the monitor's connection", opened.get("state"), "connected")
        deadline = time.time() + 30
        sources = None
        while time.time() < deadline:
            monitor.driver.execute_script("window.monitorSocket.send(JSON.stringify({type: 'orvex.get_video_sources'}));")
            time.sleep(0.5)
            frames = monitor.driver.execute_script("return window.monitorFrames.filter(f => f.type === 'orvex.video_sources');")
            sources = frames[-1] if frames else None
            if sources and any(s["sourceId"] == "inbound/70" for s in sources["sources"]):
                break
        if not sources or not any(s["sourceId"] == "inbound/70" for s in sources["sources"]):
            fail("the monitor does not list the inbound stream: %s" % sources)
        expect("the monitor's list", (sources["canShareCamera"], sources["maxWindows"],
                                      [s for s in sources["sources"] if s["kind"] == "inbound"]),
               (False, 8, [{"sourceId": "inbound/70", "label": "Stage feed", "kind": "inbound"}]))
        monitor.driver.execute_script("window.monitorSocket.send(JSON.stringify({type: 'orvex.video_subscribe', "
                                      "sourceId: 'inbound/70', mid: arguments[0]}));", opened["mid"])
        decoded(monitor, "window.monitorPc", "the monitor decodes the inbound stream", width=640)
        feed.terminate()
        feed.wait(timeout=30)
        feed = None
        call(engine, "VideoStreamService", "RemoveVideoInboundStreams", {"sessionIds": [70]})
        deadline = time.time() + 30
        closed = []
        while time.time() < deadline and not closed:
            closed = monitor.driver.execute_script("return window.monitorFrames.filter(f => f.type === 'orvex.video_closed');")
            time.sleep(0.2)
        expect("the monitor's window closed", closed[:1], [{"type": "orvex.video_closed", "status": "success",
                                                            "mid": opened["mid"], "sourceId": "inbound/70",
                                                            "reason": "This video stopped"}])

        # A window opened on a stream that does not send yet: once it sends
        # 1600x900 the window gets it at most 1280 wide, as one opened later
        # would, not the source's own size.
        late_port = free_udp_port()
        call(engine, "VideoStreamService", "AddVideoInboundStreams", {"streams": [{
            "sessionId": 71, "streamName": "Late feed", "source_address": {"ipAddress": "127.0.0.1", "port": late_port},
            "codec": "VIDEO_CODEC_VP8", "format": {"width": 1600, "height": 900, "fpsNum": 10, "fpsDen": 1}}]})
        deadline = time.time() + 30
        listed = False
        while time.time() < deadline and not listed:
            monitor.driver.execute_script("window.monitorSocket.send(JSON.stringify({type: 'orvex.get_video_sources'}));")
            time.sleep(0.5)
            frames = monitor.driver.execute_script("return window.monitorFrames.filter(f => f.type === 'orvex.video_sources');")
            listed = bool(frames) and any(s["sourceId"] == "inbound/71" for s in frames[-1]["sources"])
        if not listed:
            fail("the monitor does not list the stream that does not send yet")
        monitor.driver.execute_script("window.monitorSocket.send(JSON.stringify({type: 'orvex.video_subscribe', "
                                      "sourceId: 'inbound/71', mid: arguments[0]}));", opened["mid"])
        deadline = time.time() + 30
        answer = []
        while time.time() < deadline and not answer:
            answer = monitor.driver.execute_script("return window.monitorFrames.filter(f => f.type === "
                                                   "'orvex.video_subscribe' && f.sourceId === 'inbound/71');")
            time.sleep(0.2)
        expect("the window on the stream not sending yet", [f.get("status") for f in answer[:1]], ["success"])
        feed = owned_processes.popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                 "testsrc2=size=1600x900:rate=10", "-t", "60", "-pix_fmt", "yuv420p", "-c:v", "libvpx",
                                 "-deadline", "realtime", "-cpu-used", "8", "-b:v", "1M", "-g", "10", "-f", "rtp",
                                 "rtp://127.0.0.1:%d?pkt_size=1200" % late_port],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        late = decoded(monitor, "window.monitorPc", "the monitor decodes the stream that sends late", width=1280,
                       frames=5)
        expect("the late stream's picture", (late["frameWidth"], late["frameHeight"]), (1280, 720))
        feed.terminate()
        feed.wait(timeout=30)
        feed = None
        call(engine, "VideoStreamService", "RemoveVideoInboundStreams", {"sessionIds": [71]})

        # A's role no longer shares cameras: A's camera stops, B's window closes.
        set_roles(engine, False)
        a.wait("A's camera stopped", "return document.querySelector('#notices').textContent.includes("
               "'Your role no longer allows sharing your camera');", timeout=30)
        b.wait("B's window closed", "return document.querySelector('#notices').textContent.includes("
               "'This camera is no longer shared with you');", timeout=30)
        b.wait("B's window gone", "return !document.querySelector('.video-window');")
        a.wait("A's camera transceiver stopped", "return !window.orvexPanel.camera && !document.querySelector('#camera-toggle');")
        camera_entry(b, "ann", present=False)
    finally:
        if feed:
            feed.kill()
        for page in (a, b, c):
            if page:
                page.page.quit()
        if monitor:
            monitor.quit()


def protected(engine, folder, port, spki, wav_a, wav_b, artefacts, dist):
    a, b = ann_and_ben(engine, folder, port, spki, wav_a, wav_b, protected=True)
    try:
        for visit, user in ((a, "ann"), (b, "ben")):
            visit.sign_in(user, "panel secret")
            visit.frame(user + "'s encryption", "f.type === 'orvex.encryption' && f.enabled === true && f.media === true",
                        timeout=30)
            connected(visit)
        a.frame("A may share", "f.type === 'orvex.video_sources' && f.canShareCamera === true")
        a.shown("#camera-toggle")
        a.click("#camera-toggle")
        camera = camera_entry(b, "ann")
        expect("B subscribes", open_window(b, camera)["status"], "success")
        stats = decoded(b, "window.orvexPanel.pc", "B decodes A's sealed camera", width=640)
        expect("the protected codec", stats["codec"], "video/VP8")
        # The administrators' listing names the codec the connections use, not the role's VP9.
        sessions = {s.web_user_id: s for s in engine.invoke("WebUserService", "GetPanelSessions", {}).sessions}
        listed = {user: (sessions[user].video_profile.codec if user in sessions and sessions[user].HasField("video_profile")
                         else None) for user in ("ann", "ben")}
        print("GetPanelSessions video codecs: %s" % listed, flush=True)
        if listed != {"ann": 0, "ben": 0}:
            fail("GetPanelSessions does not name the VP8 the protected panels use: %s" % listed)
        counts = {}
        deadline = time.time() + 30
        while time.time() < deadline:
            for visit, name in ((a, "A"), (b, "B")):
                counts[name] = visit.driver.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "window.orvexPanel.worker.onmessage = (e) => done(e.data.counts);"
                    "window.orvexPanel.worker.postMessage({counts: true});")
            if counts["A"]["videoSealed"] >= 60 and counts["B"]["videoOpened"] >= 30:
                break
            time.sleep(0.5)
        print("frame transforms: A %s, B %s" % (json.dumps(counts["A"]), json.dumps(counts["B"])), flush=True)
        # Every frame B received opened (none plain, none failed): the engine sealed what its window sent.
        if counts["A"]["videoSealed"] < 60 or counts["B"]["videoOpened"] < 30 or counts["B"]["plain"] or counts["B"]["failed"]:
            fail("the pages did not seal and open their video frames: %s" % counts)
    finally:
        a.page.quit()
        b.page.quit()


# A second send-only video section on the page's connection, its camera a
# 320x180 canvas that keeps drawing, offered through the panel's own
# renegotiation; answers the new section's mid once the answer came.
SECOND_CAMERA = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const panel = window.orvexPanel;
  const canvas = document.createElement('canvas');
  canvas.width = 320; canvas.height = 180;
  const g = canvas.getContext('2d');
  let n = 0;
  window.secondCameraTimer = setInterval(() => {
    n += 1;
    g.fillStyle = 'hsl(' + (n * 7 % 360) + ', 80%, 50%)';
    g.fillRect(0, 0, 320, 180);
    g.fillStyle = '#fff';
    g.fillRect((n * 4) % 300, 60, 20, 60);
  }, 33);
  const stream = canvas.captureStream(30);
  const transceiver = panel.pc.addTransceiver(stream.getVideoTracks()[0], {direction: 'sendonly', streams: [stream]});
  window.secondCamera = {stream, transceiver};
  const answered = await panel.renegotiate();
  done({answered, mid: transceiver.mid, first: panel.camera ? panel.camera.transceiver.mid : null});
})().catch((e) => done({error: String(e)}));
"""


def second_camera(engine, folder, port, spki, wav_a, wav_b, artefacts, dist):
    """A's page offers a second camera section: it replaces the first, and B's
    window decodes the second camera's pictures alone."""
    a, b = ann_and_ben(engine, folder, port, spki, wav_a, wav_b)
    try:
        camera = ann_shares_ben_lists(a, b)
        expect("B subscribes", open_window(b, camera)["status"], "success")
        before = decoded(b, "window.orvexPanel.pc", "B decodes A's first camera", width=640)
        added = a.driver.execute_async_script(SECOND_CAMERA)
        print("A's second camera: %s" % json.dumps(added), flush=True)
        if not added or added.get("error") or not added.get("answered") or not added.get("mid"):
            fail("A's second camera was not answered: %s" % added)
        # The first camera's page goes on sending; only the second one's
        # pictures may reach B, whole, one after another.
        after = decoded(b, "window.orvexPanel.pc", "B decodes A's second camera", width=320,
                        frames=before["framesDecoded"] + 60)
        expect("B's picture of the second camera", (after["frameWidth"], after["frameHeight"]), (320, 180))
        sending = a.js("return window.orvexPanel.camera && window.orvexPanel.camera.transceiver.currentDirection;")
        expect("A's first camera still offered", sending, "sendonly")
        print("second camera on %s after the first on %s" % (added["mid"], added["first"]), flush=True)
    finally:
        a.page.quit()
        b.page.quit()


def main():
    socket_path, folder, port, spki, wav_a, wav_b, artefacts, dist, mode = sys.argv[1:10]
    engine = Engine(socket_path)
    {"share": share, "protected": protected, "second_camera": second_camera}[mode](engine, folder, int(port), spki, wav_a, wav_b, artefacts, dist)


if __name__ == "__main__":
    main()
