"""Client of PanelProtocolProcessTest's relay case: headless Chromium as a
panel user forced through Debian's coturn on loopback (iceTransportPolicy
"relay"). GetPanelSessions must report the connection relayed first from the
core's own view (no report from the page yet), then relayed over "udp" from
the page's "orvex.connection_stats" report built from its getStats.
  SOCKET DATA_FOLDER PORT SPKI WAV TURN_PORT TURN_USER TURN_PASSWORD
"""

import json
import sys
import time

from orvex_grpc import Engine, fail
from browser_panel_client import make_account
from panel_page import Page

REPORT_SCRIPT = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const stats = await window.orvexPeer.getStats();
  let pair = null;
  stats.forEach(s => { if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId); });
  const local = pair ? stats.get(pair.localCandidateId) : null;
  const report = {type: 'orvex.connection_stats', relayed: !!local && local.candidateType === 'relay',
                  protocol: local ? (local.relayProtocol || '') : '',
                  rttMs: pair && pair.currentRoundTripTime !== undefined ? pair.currentRoundTripTime * 1000 : undefined};
  window.orvexSocket.send(JSON.stringify(report));
  done({report, localType: local ? local.candidateType : null});
})();
"""


def session_of(engine):
    sessions = list(engine.invoke("WebUserService", "GetPanelSessions", {}).sessions)
    return sessions[0] if len(sessions) == 1 else None


def main():
    socket_path, folder, port, spki, wav, turn_port, turn_user, turn_password = sys.argv[1:9]
    port = int(port)
    make_account(socket_path, port)
    engine = Engine(socket_path)
    page = Page(port, spki, wav, folder)
    driver = page.driver
    try:
        page.call("carol", config={"iceServers": [{"urls": "turn:127.0.0.1:%s?transport=udp" % turn_port,
                                                   "username": turn_user, "credential": turn_password}],
                                   "iceTransportPolicy": "relay"})
        # The core's own view: the browser's checks come from its relayed candidate.
        deadline = time.time() + 15
        seen = session_of(engine)
        while time.time() < deadline and (seen is None or not seen.relayed):
            time.sleep(0.1)
            seen = session_of(engine)
        print("before the report: %s" % str(seen).replace("\n", " "), flush=True)
        if seen is None or not seen.relayed or seen.relay_protocol != "":
            fail("the core does not see the relay: %s" % seen)
        status = engine.invoke("SystemService", "GetWebPanelStatus", {})
        if status.relayed_connections != 1:
            fail("relayed connections: %d" % status.relayed_connections)
        reported = driver.execute_async_script(REPORT_SCRIPT)
        print("report: %s" % json.dumps(reported), flush=True)
        deadline = time.time() + 5
        while time.time() < deadline:
            seen = session_of(engine)
            if seen is not None and seen.relay_protocol == "udp":
                break
            time.sleep(0.1)
        print("after the report: %s" % str(seen).replace("\n", " "), flush=True)
        if seen is None or not seen.relayed or seen.relay_protocol != "udp":
            fail("the browser's report is not shown: %s" % seen)
    finally:
        page.quit()
    print("relay: ok", flush=True)


if __name__ == "__main__":
    main()
