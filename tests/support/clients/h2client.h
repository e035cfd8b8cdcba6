// A frame-level HTTP/2 client for host and end-to-end tests: Debian's
// python3-h2 over ssl with ALPN "h2", as a Python prelude that a test's own
// script follows (see H2ClientPrelude).
#pragma once

namespace pelmora::support {

// Defines, for the script after it:
//   conn(port) -> (sock, h2.connection.H2Connection), preface sent and the
//   server's SETTINGS taken (unless wait_settings=False); from the address
//   source when given, and with window as the streams' initial receive
//   window when given (0: a client that never reads an answer);
//   flush(sock, c); events(sock, c, timeout) -> list of h2 events (empty on
//   timeout, None when the server closed);
//   until(sock, c, pred, timeout) -> the events seen until pred(all) is true
//   (the server closing ends it too);
//   basic(login, password) -> the Authorization value.
inline constexpr const char* H2ClientPrelude = R"PY(
import base64, socket, ssl, sys, time
import h2.connection, h2.config, h2.events, h2.settings, h2.errors

class Lenient(h2.connection.H2Connection):
    # python-h2 treats any GOAWAY as the end of the connection; a server's
    # graceful GOAWAY lets the streams in flight finish, so keep reading.
    def _receive_goaway_frame(self, frame):
        frames, evs = super()._receive_goaway_frame(frame)
        self.state_machine.state = h2.connection.ConnectionState.CLIENT_OPEN
        return frames, evs

def conn(port, host="127.0.0.1", wait_settings=True, source=None, window=None):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    raw = socket.create_connection((host, port), timeout=10, source_address=(source, 0) if source else None)
    s = ctx.wrap_socket(raw, server_hostname="gateway.test")
    assert s.selected_alpn_protocol() == "h2", s.selected_alpn_protocol()
    c = Lenient(config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    if window is not None:
        c.local_settings = h2.settings.Settings(client=True, initial_values={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
    c.initiate_connection()
    flush(s, c)
    if wait_settings:
        # The server's SETTINGS and window, before anything is sent.
        until(s, c, lambda ev: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in ev), 5)
    return s, c

def flush(s, c):
    data = c.data_to_send()
    if data:
        s.sendall(data)

def events(s, c, timeout=1.0):
    s.settimeout(timeout)
    try:
        data = s.recv(65536)
    except socket.timeout:
        return []
    except (ConnectionResetError, ssl.SSLError, OSError):
        return None
    if not data:
        return None
    evs = c.receive_data(data)
    flush(s, c)
    return evs

def until(s, c, pred, timeout=10.0):
    seen = []
    end = time.time() + timeout
    while time.time() < end and not pred(seen):
        evs = events(s, c, 0.5)
        if evs is None:
            seen.append("closed")
            break
        seen.extend(evs)
    return seen

def basic(login, password):
    return "Basic " + base64.b64encode((login + ":" + password).encode()).decode()

def req(c, sid, method, path, port, extra=(), end=True):
    hs = [(":method", method), (":path", path), (":scheme", "https"), (":authority", "127.0.0.1:%d" % port)]
    hs.extend(extra)
    c.send_headers(sid, hs, end_stream=end)
)PY";

}  // namespace pelmora::support
