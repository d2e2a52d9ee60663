"""Client of SystemSettingsProcessTest (python3-grpcio):
  settings SOCKET INI WEB_PORT     refusals (texts the file would not give back
                                   among them) leave the ini file as it was; domain,
                                   sip_port and a read setting written back are saved;
                                   NMOS and mDNS changes are saved and answered as
                                   taken from the next start, NMOS not listening;
                                   network and rpc_port refusals; a secret typed into
                                   the file by hand keeps it owner-only at the next save
  turn SOCKET PORT CA              an administrator's key reads turn_password over
                                   TLS, a viewer's does not
  certs SOCKET CA_OUT              PEM size limit, a generated panel certificate
                                   (its CA written to CA_OUT), the panel back on
                                   the core's certificate
  rpcport PORT NEW_PORT INI [HOST] the move: the reply on the old port, then the new
                                   port serves, the old one closes, the ini names it
                                   (HOST: where the API listens, 127.0.0.1 unless given)
  persist SOCKET DOCUMENT          with persist_configuration off nothing of the
                                   document an earlier run left (a tone, speech
                                   settings) runs, and nothing is stored;
                                   switched on the running configuration is saved,
                                   switched off again the stored one is emptied
  unstored SOCKET                  the panel's and the mesh's settings files could
                                   not be created at the start: a change of either
                                   is answered as not stored, and an add that
                                   renames this core adds nothing
  together SOCKET                  browser panel settings changed while other
                                   callers change the panel fields SetSystemSettings
                                   carries: each change stays, none undoes another
"""

import os

import re
import socket
import sys
import threading
import time

import grpc

from free_ports import free_port
from orvex_grpc import Engine, fail, message

SUCCESS, FAIL, INVALID, PORT_IN_USE = 1, 2, 3, 5


def expect(name, reply, status, error=None):
    if reply.status != status or (error is not None and reply.error != error):
        fail("%s: status %d error %r, expected %d %r" % (name, reply.status, reply.error, status, error))


def saved(ini, key, value):
    return re.search(r"^%s\s*=\s*%s\s*$" % (key, value), open(ini).read(), re.M) is not None


def listens(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.settimeout(2)
        return probe.connect_ex(("127.0.0.1", port)) == 0


def set_settings(engine, **fields):
    request = message("SetSystemSettingsRequest")
    request.user_data = 41
    for key, value in fields.items():
        setattr(request.system_settings, key, value)
    reply = engine.call("SystemService", "SetSystemSettings", request)
    if reply.user_data != 41:
        fail("user_data not echoed")
    return reply


def settings(socket_path, ini, web_port):
    engine = Engine(socket_path)
    before = open(ini, "rb").read()
    reply = set_settings(engine, rpc_port=0, ptp_throttler=0.0, domain=5)
    expect("two bad fields", reply, INVALID,
           "rpc_port '0' is outside 1-65535; ptp_throttler '0.000000' must be positive")
    # A log appended to one of the engine's own files would corrupt it.
    expect("log_file on the settings file", set_settings(engine, log_file=ini), INVALID,
           "log_file '%s' is a file or folder Orvex Core keeps its own data in" % ini)
    # Nor may a log take the name of a store's folder not made yet, named as
    # the settings file names it, from the data folder.
    expect("log_file named like the events folder", set_settings(engine, log_file="events"), INVALID,
           "log_file 'events' is a file or folder Orvex Core keeps its own data in")
    # Texts the settings files would give back otherwise at the next start are
    # refused, on both paths into them; a secret is not repeated in the refusal.
    kept = "cannot be kept in a settings file: it would be read back otherwise (white space at either end, " \
        "a ';' after white space, a blank line, " \
        "a line after the first that begins with '#' or ';', a carriage return or a NUL byte)"
    not_stun = "is not a STUN server (stun:host[:port] or stuns:host[:port]): "
    not_instance = "holds a control character (a tab or a line break), which no DNS-SD instance name may hold"
    for field, value, error in [
            ("turn_password", "pass ;word", "turn_password " + kept),
            ("turn_auth_secret", "secret ", "turn_auth_secret " + kept),
            ("turn_username", " admin", "turn_username ' admin' " + kept),
            ("mdns_service_name", "Studio ; main", "mdns_service_name 'Studio ; main' " + kept),
            ("mdns_service_name", "Studio\x00B", "mdns_service_name 'Studio\x00B' " + kept),
            # No DNS-SD instance name holds a control character (RFC 6763 4.1.1).
            ("mdns_service_name", "Studio\tB", "mdns_service_name 'Studio\tB' " + not_instance),
            ("mdns_service_name", "Studio\nB", "mdns_service_name 'Studio\nB' " + not_instance),
            ("webrtc_stun_servers", "stun:a\n\nstun:b", "webrtc_stun_servers 'stun:a\n\nstun:b' " + kept),
            # A STUN entry the browsers cannot read fails their whole peer connection.
            ("webrtc_stun_servers", "stun.example.test, stun.example.test:65536",
             "webrtc_stun_servers 'stun:stun.example.test:65536' " + not_stun + "invalid port")]:
        expect(field, set_settings(engine, **{field: value}), INVALID, error)
    # A playout delay the channels' rings cannot serve: every mix would erase what it was about to play;
    # with none every mix would read audio not yet written.
    for delay in (401, 0):
        expect("playout delay %d" % delay, set_settings(engine, playout_delay_ms=delay), INVALID,
               "playout_delay_ms '%d' is outside 1-400" % delay)
    # A forwarding lead past what retimed 32-bit timestamps carry.
    expect("forwarding lead 10001", set_settings(engine, forwarding_lead_ms=10001), INVALID,
           "forwarding_lead_ms '10001' is outside 0-10000")
    panel = message("SetWebPanelSettingsRequest")
    panel.settings.webrtc_stun_servers = "stun:a ;b"
    expect("panel stun_servers", engine.call("SystemService", "SetWebPanelSettings", panel), FAIL,
           "webrtc_stun_servers 'stun:a ;b' " + kept)
    for stun, error in [("stuns:stun.example.test:5349 stun:[2001:db8::1", "'stun:[2001:db8::1' unclosed IPv6 address"),
                        ("stun:[2001:db8::1]:3478, 2001:db8::1", "'stun:2001:db8::1' an IPv6 address goes in brackets")]:
        panel.settings.webrtc_stun_servers = stun
        quoted, reason = error.split(" ", 1)
        expect("panel stun_servers " + stun, engine.call("SystemService", "SetWebPanelSettings", panel), FAIL,
               "webrtc_stun_servers " + quoted + " " + not_stun + reason)
    # An enum sent as a negative number is named as sent.
    panel = message("SetWebPanelSettingsRequest")
    panel.settings.audio_profile.codec = -1
    expect("panel audio codec -1", engine.call("SystemService", "SetWebPanelSettings", panel), FAIL,
           "audio_profile codec -1 isn't a codec panels can use")
    reply = set_settings(engine, ptp_interface_address="")
    if reply.status != FAIL or not reply.error.startswith(
            "ptp_interface_address '' is not an IP address or the name of a network interface on this machine"):
        fail("empty PTP interface: %d %r" % (reply.status, reply.error))
    # A listener moved onto another's port is refused as the panel's and the mesh's own checks refuse it.
    reply = set_settings(engine, nmos_enabled=True, nmos_port=int(web_port))
    expect("NMOS on the panel's port", reply, PORT_IN_USE,
           "nmos_port %s is already the browser panel (web_port) port" % web_port)
    # SIP's TCP transport cannot share the panel's port: at the next start one of them would not listen.
    expect("SIP on the panel's port", set_settings(engine, sip_port=int(web_port)), PORT_IN_USE,
           "sip_port %s is already the browser panel (web_port) port" % web_port)
    # The panel's WebRTC media and SIP both take UDP on their ports.
    sip = engine.call("SystemService", "GetSystemSettings", message("GetSystemSettingsRequest")).system_settings.sip_port
    expect("WebRTC media on SIP's port", set_settings(engine, webrtc_udp_port=sip), PORT_IN_USE,
           "webrtc_udp_port %d is already the SIP (sip_port) port" % sip)
    # The API's port moves only by SetRpcPort, which opens the new port first:
    # this call would have named a port nothing listens on until a restart.
    listening = engine.call("SystemService", "GetSystemSettings", message("GetSystemSettingsRequest")) \
        .system_settings.rpc_port
    expect("rpc_port elsewhere", set_settings(engine, rpc_port=listening + 1), INVALID,
           "rpc_port %d is changed with SetRpcPort, which opens the new port before the API moves to it; the API "
           "stays on port %d" % (listening + 1, listening))
    if open(ini, "rb").read() != before:
        fail("a refused change wrote the settings file")

    # What the engine shows, written back, is taken as it is and restarts nothing.
    shown = engine.call("SystemService", "GetSystemSettings", message("GetSystemSettingsRequest")).system_settings
    request = message("SetSystemSettingsRequest")
    request.system_settings.CopyFrom(shown)
    expect("read and written back", engine.call("SystemService", "SetSystemSettings", request), SUCCESS, "")
    print("MARK unchanged", flush=True)

    expect("domain", set_settings(engine, domain=5), SUCCESS, "")
    if not saved(ini, "domain", 5):
        fail("domain not saved")
    print("MARK domain", flush=True)
    # A new marking reaches the streams made after it, and the answer says so.
    later = ": the new marking applies to streams made from now on; a stream already running keeps its " \
        "marking until it is re-created or Orvex Core restarts"
    expect("audio_dscp", set_settings(engine, audio_dscp=40), SUCCESS, "audio_dscp" + later)
    expect("both markings", set_settings(engine, audio_dscp=41, video_dscp=20), SUCCESS,
           "audio_dscp and video_dscp" + later)
    expect("the same marking again", set_settings(engine, audio_dscp=41), SUCCESS, "")
    # Multicast streams join and send on the audio interface they were made with.
    shown_audio = engine.call("SystemService", "GetSystemSettings").system_settings.audio_interface_address
    moved = ": multicast streams made from now on join their groups and send on the new interface; a stream " \
        "already running stays on its interface until it is re-created or Orvex Core restarts"
    other = "127.0.0.1" if shown_audio != "127.0.0.1" else "127.0.0.2"
    expect("audio_interface_address", set_settings(engine, audio_interface_address=other), SUCCESS,
           "audio_interface_address" + moved)
    expect("the same audio interface again", set_settings(engine, audio_interface_address=other), SUCCESS, "")
    expect("the audio interface back", set_settings(engine, audio_interface_address=shown_audio), SUCCESS,
           "audio_interface_address" + moved)
    if not saved(ini, "audio_dscp", 41):
        fail("audio_dscp not saved")
    # SIP's transports are made at the start: the answer says the port is not
    # live yet, and the port SIP listens on stays the one GetServerInfo shows.
    listening_sip = engine.call("SystemService", "GetServerInfo").sip_port
    at_start = ": SIP listens on the new port from the next start of Orvex Core (GetServerInfo.sip_port is " \
        "the port it listens on now)"
    expect("sip_port", set_settings(engine, sip_port=5070), SUCCESS, "sip_port" + at_start)
    expect("sip_port again", set_settings(engine, sip_port=5070), SUCCESS, "")
    sdp = engine.call("SystemService", "GetSystemSettings").system_settings.sdp_port
    sap_now = "sdp_port: SAP announces and listens with the new value now; "
    expect("sip_port with sdp_port", set_settings(engine, sip_port=5071, sdp_port=sdp + 1), SUCCESS,
           sap_now + "sip_port" + at_start)
    expect("sip_port back", set_settings(engine, sip_port=5070, sdp_port=sdp), SUCCESS,
           sap_now + "sip_port" + at_start)
    if engine.call("SystemService", "GetServerInfo").sip_port != listening_sip:
        fail("SIP moved off port %d before a restart" % listening_sip)
    if not saved(ini, "sip_port", 5070):
        fail("sip_port not saved")
    print("MARK sip_port", flush=True)
    if engine.call("SystemService", "GetSystemSettings").system_settings.sip_port != 5070:
        fail("sip_port not read back")

    # NMOS and the mDNS responder read their settings when they start: a change
    # is saved, the answer names it as followed from the next start, and NMOS
    # switched on here does not listen before then.
    nmos_port = free_port(socket.SOCK_STREAM)
    nmos_later = ": NMOS follows the saved value from the next start of Orvex Core; until then it runs as it started"
    mdns_later = ": the mDNS responder follows the saved value from the next start of Orvex Core; until then it " \
        "announces as it started"
    gptp_later = ": gPTP follows the saved value from the next start of Orvex Core; until then it runs as it started"
    for name, fields, error in [
            ("NMOS on", dict(nmos_enabled=True, nmos_port=nmos_port), "nmos_enabled and nmos_port" + nmos_later),
            ("NMOS again", dict(nmos_enabled=True, nmos_port=nmos_port), ""),
            ("NMOS auth and controller", dict(nmos_auth_required=True, nmos_controller_enabled=True),
             "nmos_auth_required and nmos_controller_enabled" + nmos_later),
            ("mDNS TTL", dict(mdns_ttl=120), "mdns_ttl" + mdns_later),
            ("mDNS names with sip_port", dict(mdns_service_name="Studio B", mdns_host_name="studio-b.local",
                                              sip_port=5072),
             "sip_port" + at_start + "; mdns_service_name and mdns_host_name" + mdns_later),
            ("mDNS off with an NMOS id", dict(mdns_enabled=False, nmos_node_id="6d2c5a1e-3f4b-4c8d-9e0f-1a2b3c4d5e6f"),
             "nmos_node_id" + nmos_later + "; mdns_enabled" + mdns_later),
            ("AVB interface without gPTP", dict(avb_interface_name="orvex-avb0"), ""),
            ("gPTP on", dict(gptp_enabled=True, gptp_priority1=100), "gptp_enabled and gptp_priority1" + gptp_later),
            ("gPTP interface, domain and priority2", dict(avb_interface_name="orvex-avb1", gptp_domain=7,
                                                          gptp_priority2=9),
             "avb_interface_name and gptp_priority2 and gptp_domain" + gptp_later)]:
        expect(name, set_settings(engine, **fields), SUCCESS, error)
    for key, value in [("nmos_enabled", "true"), ("nmos_port", nmos_port), ("mdns_ttl", 120),
                       ("mdns_enabled", "false"), ("mdns_host_name", "studio-b.local"),
                       ("gptp_enabled", "true"), ("gptp_domain", 7), ("avb_interface_name", "orvex-avb1")]:
        if not saved(ini, key, value):
            fail("%s not saved" % key)
    if listens(nmos_port):
        fail("NMOS listens on port %d before a restart" % nmos_port)
    if engine.call("PtpService", "GetPtpStatus").gptp.enabled:
        fail("gPTP started before a restart")
    # Nor does a reinitialize of the running system read them again.
    expect("reinitialize", engine.call("SystemService", "ReinitializeSystem"), SUCCESS)
    if listens(nmos_port):
        fail("NMOS listens on port %d after a reinitialize, before a restart" % nmos_port)
    print("MARK nmos", flush=True)

    # The log file is opened at the start: a new one is saved, and the answer
    # says it is not written before the next start.
    expect("log_file", set_settings(engine, log_file="later.log"), SUCCESS,
           "log_file: Orvex Core logs to the saved file from its next start; until then it logs where it started")
    expect("log_file again", set_settings(engine, log_file="later.log"), SUCCESS, "")
    if not saved(ini, "log_file", "later.log") or os.path.exists(os.path.join(os.path.dirname(ini), "later.log")):
        fail("log_file not saved, or written before a restart")
    expect("log_file off", set_settings(engine, log_file=""), SUCCESS,
           "log_file: Orvex Core logs to the saved file from its next start; until then it logs where it started")

    network = message("SetNetworkSettingsRequest")
    network.settings.address_family_preference = 3
    expect("preference 3", engine.call("SystemService", "SetNetworkSettings", network), INVALID,
           "unknown address family preference")
    got = engine.call("SystemService", "GetNetworkSettings")
    if got.settings.address_family_preference != 0 or got.restart_required:
        fail("network settings changed: %s" % got)

    port = message("SetRpcPortRequest")
    port.rpc_port = 0
    reply = engine.call("SystemService", "SetRpcPort", port)
    expect("rpc_port 0", reply, INVALID, "rpc_port 0 is outside 1-65535")
    port.rpc_port = int(web_port)
    reply = engine.call("SystemService", "SetRpcPort", port)
    expect("the panel's port", reply, PORT_IN_USE, "port %s is already the browser panel (web_port) port" % web_port)

    # A secret typed into the file by hand (an editor leaves it readable by
    # all) while the engine runs is kept there, and the next save leaves the
    # file to its owner alone, also when the engine holds no secret itself.
    with open(ini, "a") as edited:
        edited.write("\n[turn]\nturn_auth_secret = typed by hand\n")
    os.chmod(ini, 0o644)
    expect("audio_dscp after a hand-typed secret", set_settings(engine, audio_dscp=42), SUCCESS)
    if not saved(ini, "audio_dscp", 42) or not saved(ini, "turn_auth_secret", "typed by hand"):
        fail("the save lost audio_dscp or the hand-typed secret")
    if os.stat(ini).st_mode & 0o777 != 0o600:
        fail("a settings file holding a secret was saved with mode %o" % (os.stat(ini).st_mode & 0o777))
    print("OK", flush=True)


def turn(socket_path, port, ca):
    local = Engine(socket_path)
    expect("TURN password", set_settings(local, turn_password="turn secret", turn_auth_secret="auth secret"),
           SUCCESS, "")
    keys = {}
    for name, role in (("admin", 4), ("viewer", 1)):
        request = message("CreateApiKeyRequest")
        request.name = name
        request.role = role
        keys[name] = local.call("AuthService", "CreateApiKey", request).api_key
    credentials = grpc.ssl_channel_credentials(root_certificates=open(ca, "rb").read())
    channel = grpc.secure_channel("localhost:%s" % port, credentials)
    reply_class = type(message("GetSystemSettingsResponse"))
    stub = channel.unary_unary("/audio_worker.SystemService/GetSystemSettings",
                               request_serializer=lambda m: m.SerializeToString(),
                               response_deserializer=reply_class.FromString)
    for name, shown in (("admin", True), ("viewer", False)):
        got = stub(message("GetSystemSettingsRequest"), timeout=10,
                   metadata=(("authorization", "Bearer " + keys[name]),)).system_settings
        if got.HasField("turn_password") != shown or (shown and got.turn_password != "turn secret"):
            fail("%s: turn_password %r" % (name, got.turn_password if got.HasField("turn_password") else None))
        if got.HasField("turn_auth_secret") or got.HasField("nmos_auth_secret"):
            fail("%s: a secret nobody may read" % name)
    print("OK", flush=True)


def serves(port, timeout=2, host="127.0.0.1"):
    try:
        Engine("%s:%s" % (host, port), timeout=timeout).call("SystemService", "GetServerInfo", timeout=timeout)
        return True
    except (grpc.RpcError, grpc.FutureTimeoutError):
        return False


def rpcport(port, new_port, ini, host="127.0.0.1"):
    old = Engine("%s:%s" % (host, port))
    request = message("SetRpcPortRequest")
    request.rpc_port = int(new_port)
    reply = old.call("SystemService", "SetRpcPort", request)
    expect("move", reply, SUCCESS, "")
    if reply.rpc_port != int(new_port):
        fail("rpc_port %d" % reply.rpc_port)
    old.close()
    if not serves(new_port, host=host):
        fail("the new port does not serve")
    end = time.time() + 10
    while serves(port, timeout=0.5, host=host):
        if time.time() > end:
            fail("the old port still serves")
        time.sleep(0.05)
    if not saved(ini, "rpc_port", new_port):
        fail("the new port is not saved")
    # The alarm of an API open to the network (none on loopback) names the port that serves.
    moved = Engine("%s:%s" % (host, new_port))
    for c in moved.call("SystemEventService", "GetActiveConditions").conditions:
        if c.condition_id == "grpc_auth/open_to_network" and (":%s " % new_port) not in c.detail:
            fail("the open API's condition names another port: %s" % c.detail)
    moved.close()
    print("OK", flush=True)


def certs(socket_path, ca_out, core=""):
    """core "core": the core has a certificate of its own first, which the panel takes when its own is cleared."""
    engine = Engine(socket_path)
    if core == "core":
        generate = message("GenerateCertificatesRequest")
        generate.common_name = "core.test"
        reply = engine.call("CertificateService", "GenerateCertificates", generate)
        if reply.status != SUCCESS or reply.error:
            fail("the core's certificate: %d %r" % (reply.status, reply.error))
    install = message("InstallCertificatesRequest")
    install.certificate_chain_pem = "x" * 1048576
    reply = engine.call("SystemService", "InstallWebPanelCertificates", install)
    if reply.status != FAIL or reply.error != "the certificate is not a PEM certificate":
        fail("1 MiB of text: %d %r" % (reply.status, reply.error))
    install.certificate_chain_pem = "x" * 1048577
    try:
        engine.call("SystemService", "InstallWebPanelCertificates", install)
        fail("a PEM one byte over 1 MiB was taken")
    except grpc.RpcError as error:
        if error.code() != grpc.StatusCode.INVALID_ARGUMENT or error.details() != "PEM larger than 1 MiB":
            fail("over 1 MiB: %s %r" % (error.code(), error.details()))
    generate = message("GenerateCertificatesRequest")
    generate.user_data = 9
    generate.common_name = "panel.test"
    generate.dns_names.append("panel.test")
    generate.ip_addresses.append("127.0.0.1")
    generate.validity_days = 10000
    reply = engine.call("SystemService", "GenerateWebPanelCertificates", generate)
    expect("generate", reply, SUCCESS, "")
    if reply.user_data != 9 or not reply.ca_certificate_pem.startswith("-----BEGIN CERTIFICATE-----"):
        fail("no CA returned: %s" % reply)
    if not any("824" in warning for warning in reply.warnings):
        fail("no warning of the capped validity: %s" % list(reply.warnings))
    if not reply.web_panel_status.certificate.has_own_certificate:
        fail("the panel does not show its own certificate: %s" % reply.web_panel_status)
    # The panel names the certificate it serves, as the store reads it.
    details = engine.call("SystemService", "GetWebPanelStatus").certificate.certificate
    if "panel.test" not in details.subject or "panel.test" not in details.dns_names or details.not_after_unix_ms <= 0:
        fail("the panel's status does not describe its certificate: %s" % details)
    open(ca_out, "w").write(reply.ca_certificate_pem)
    reply = engine.call("SystemService", "ClearWebPanelCertificates")
    expect("clear", reply, SUCCESS, "")
    if reply.web_panel_status.certificate.has_own_certificate:
        fail("the panel keeps its own certificate")
    status = engine.call("SystemService", "GetWebPanelStatus")
    if status.certificate.has_own_certificate:
        fail("status: %s" % status)
    print("OK", flush=True)


def stored(document):
    return open(document).read() if os.path.exists(document) else ""


def wait_stored(document, wanted, seconds=5):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if wanted(stored(document)):
            return True
        time.sleep(0.05)
    return False


def add_tone(engine, session):
    request = message("AddToneChannelsRequest")
    tone = request.channels.add()
    tone.session_id = session
    tone.stream_name = "persist-%d" % session
    tone.frequency = 1000
    tone.sample_rate = 48000
    tone.gain = -20
    if [s for s in engine.call("ToneChannelService", "AddToneChannels", request).status] != [SUCCESS]:
        fail("tone %d not added" % session)


def set_persist(engine, on):
    request = message("SetSystemSettingsRequest")
    request.system_settings.CopyFrom(engine.call("SystemService", "GetSystemSettings").system_settings)
    request.system_settings.persist_configuration = on
    expect("persist_configuration %s" % on, engine.call("SystemService", "SetSystemSettings", request), SUCCESS, "")


def persist(socket_path, document):
    engine = Engine(socket_path)
    # The folder holds a document of an earlier run with a tone and speech
    # settings: with persistence off the engine starts with neither.
    tones = [t.session_id for t in engine.call("ToneChannelService", "GetToneChannels").streams]
    if 7000 in tones:
        fail("the stored tone of an earlier run was started: %s" % tones)
    speech = engine.call("SpeechToTextService", "GetSpeechToTextSettings")
    if speech.max_running_transcribers != 0:
        fail("the stored speech-to-text settings of an earlier run were taken: %s" % speech)
    add_tone(engine, 7001)
    # The saver settles 100 ms after a change: well past it, nothing is stored.
    if wait_stored(document, lambda text: "persist-7001" in text, seconds=1):
        fail("a change was stored with persist_configuration off")
    set_persist(engine, True)
    add_tone(engine, 7002)
    if not wait_stored(document, lambda text: "persist-7001" in text and "persist-7002" in text):
        fail("switched on, the running configuration was not saved: %r" % stored(document)[:300])
    if "max_running_transcribers" in stored(document):
        fail("switched on, the earlier run's speech-to-text settings were saved: %r" % stored(document)[:300])
    set_persist(engine, False)
    if not wait_stored(document, lambda text: "persist-700" not in text):
        fail("switched off, the stored configuration still holds the tones: %r" % stored(document)[:300])
    add_tone(engine, 7003)
    if wait_stored(document, lambda text: "persist-7003" in text, seconds=1):
        fail("a change was stored after persist_configuration was switched off again")
    print("OK", flush=True)


def together(socket_path):
    engine = Engine(socket_path)
    done = threading.Event()
    failures = []

    def stun_changes(caller):
        count = 0
        while not done.is_set():
            count += 1
            request = message("SetSystemSettingsRequest")
            request.system_settings.webrtc_stun_servers = "stun:caller%d-%d.example:3478" % (caller, count % 2)
            reply = engine.call("SystemService", "SetSystemSettings", request)
            if reply.status != SUCCESS:
                failures.append("SetSystemSettings: %d %r" % (reply.status, reply.error))
                return

    callers = [threading.Thread(target=stun_changes, args=(caller,)) for caller in range(3)]
    for caller in callers:
        caller.start()
    lost = []
    try:
        for step in range(100):
            timeout = 1000 + step
            request = message("SetWebPanelSettingsRequest")
            request.settings.session_idle_timeout_s = timeout
            reply = engine.call("SystemService", "SetWebPanelSettings", request)
            if reply.status != SUCCESS:
                fail("SetWebPanelSettings %d: %d %r" % (timeout, reply.status, reply.error))
            # Long enough for a SetSystemSettings read before this change to be stored after it.
            time.sleep(0.004)
            held = engine.call("SystemService", "GetWebPanelSettings").settings.session_idle_timeout_s
            if held != timeout:
                lost.append("%d came back as %d" % (timeout, held))
    finally:
        done.set()
        for caller in callers:
            caller.join()
    if failures:
        fail(failures[0])
    if lost:
        fail("%d of 100 panel changes were undone by SetSystemSettings, the first: %s" % (len(lost), lost[0]))
    print("OK", flush=True)


def unstored(socket_path):
    engine = Engine(socket_path)
    request = message("SetWebPanelSettingsRequest")
    request.settings.session_idle_timeout_s = 1234
    expect("SetWebPanelSettings", engine.call("SystemService", "SetWebPanelSettings", request), FAIL,
           "the settings are in use but web_panel.ini could not be saved; they are lost on restart")
    request = message("SetIntermeshSettingsRequest")
    request.settings.device_name = "unstored-core"
    expect("SetIntermeshSettings", engine.call("IntermeshConfigurationService", "SetIntermeshSettings", request), FAIL,
           "the settings are in use but intramesh.ini could not be saved; they are lost on restart")
    # An add that renames this core stores the name as the settings do: not
    # stored, the name stays as it was and nothing is added.
    before = engine.call("IntermeshConfigurationService", "GetIntermeshSettings").settings.device_name
    request = message("AddIntermeshDeviceRequest")
    request.local_device_name = "renamed-by-add"
    device = request.devices.add()
    device.name = "peer-core"
    device.grpc_endpoint = "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)
    reply = engine.call("IntermeshConfigurationService", "AddIntermeshDevice", request)
    if list(reply.status) != [FAIL] or "could not be saved to intramesh.ini" not in reply.error:
        fail("AddIntermeshDevice renaming this core: status %s error %r" % (list(reply.status), reply.error))
    after = engine.call("IntermeshConfigurationService", "GetIntermeshSettings").settings.device_name
    if after != before:
        fail("AddIntermeshDevice renaming this core: device_name %r, was %r" % (after, before))
    devices = engine.call("IntermeshConfigurationService", "GetIntermeshDevices").devices
    if devices:
        fail("AddIntermeshDevice renaming this core added %s" % [d.name for d in devices])
    print("OK", flush=True)


if __name__ == "__main__":
    mode = sys.argv[1]
    {"settings": settings, "turn": turn, "certs": certs, "rpcport": rpcport, "persist": persist,
     "together": together, "unstored": unstored}[mode](*sys.argv[2:])
