"""Default behaviour of the stand-in backend: a small account table, a catalog, favourites,
heartbeats, node authorizations and the WireGuard peer registration of a node.

Every handler takes a Request (see testbackend.py) and returns a Reply. State (sessions,
favourites, WireGuard tokens) is kept per backend process under one lock; all listeners share it,
as the base URLs of one service share one database.
"""

import base64
import copy
import json
import os
import subprocess
import threading
from dataclasses import dataclass, field


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: dict = field(default_factory=dict)


def json_reply(status, value, headers=None):
    h = {"Content-Type": "application/json"}
    h.update(headers or {})
    return Reply(status, json.dumps(value, separators=(",", ":")).encode(), h)


def error_reply(status, code, message, error_fields=None):
    env = {"code": code, "message": message}
    if error_fields is not None:
        env["errorFields"] = error_fields
    return json_reply(status, env)


def ok_envelope(data):
    return {"code": "0", "message": "ok", "data": data}


ACCOUNTS = [
    {
        "account": "alice@velto.test", "password": "alice-password-1",
        "id": 42, "userNumber": 10001, "role": "VIP", "email": "alice@velto.test",
        "emailChecked": True, "expireAt": "2030-01-01T00:00:00Z",
        "registerAt": "2024-03-01 08:00:00", "dueTime": "2030-01-01 00:00:00",
        "leftDays": 365, "maxDeviceCount": 3,
        "invitationLink": "https://www.velto.test/invite/ALICE", "expireRemindType": "NONE",
    },
    {
        "account": "bob@velto.test", "password": "bob-password-1",
        "id": 43, "userNumber": 10002, "role": "FREE", "email": "bob@velto.test",
        "emailChecked": False, "expireAt": "2026-01-31",
        "registerAt": "2025-05-05 10:00:00", "dueTime": "",
        "leftDays": 0, "maxDeviceCount": 1,
        "invitationLink": "", "expireRemindType": "EXPIRED",
    },
]


def _ch(cid, name, region, kind, signal, tags=None):
    c = {"id": cid, "name": name, "gateway": "n%d.nodes.velto.test" % cid,
         "countryCode": region, "type": kind, "signalLevel": signal}
    if tags is not None:
        c["tags"] = tags
    return c


CHANNELS = {c["id"]: c for c in [
    _ch(101, "Tokyo Free 1", "JP", "SS", 80, ["free"]),
    _ch(102, "Osaka Free 1", "JP", "SS", 60, []),
    _ch(103, "Frankfurt Free 1", "DE", "SS", 55),
    _ch(201, "Hong Kong 1", "HK", "SS", 95, ["vip", "fast"]),
    _ch(202, "Hong Kong WireGuard", "HK", "WGVPN", 90, ["vip"]),
    _ch(203, "Kowloon 1", "HK", "SS", 85),
    _ch(204, "Los Angeles 1", "US", "SS", 75, ["vip"]),
    _ch(205, "San Jose WireGuard", "US", "WGVPN", 70),
    _ch(301, "Singapore Premium", "SG", "SS", 99, ["svip"]),
    _ch(302, "Tokyo Premium WireGuard", "JP", "WGVPN", 97, ["svip"]),
]}


def _level(gid, name, code, internal, rank, level, channels, sub=None):
    lv = {"id": gid, "name": name, "code": code, "internalName": internal, "rank": rank,
          "level": level, "relationChannels": [CHANNELS[c] for c in channels]}
    if sub is not None:
        lv["levels"] = sub
    return lv


# Tiers in the order the backend lists them; type ids are those of the connect request's "type".
TIERS = [
    {
        "groupType": "FREE", "typeId": 3,
        "independentChannels": [101],
        "autoSelectChannel": 101,
        "levels": [
            _level(11, "Japan", "JP", "jp-free", 1, 1, [101],
                   [_level(111, "Osaka", "osa", "jp-osaka", 1, 2, [102])]),
            _level(12, "Germany", "DE", "de-free", 2, 1, [103], []),
        ],
    },
    {
        "groupType": "VIP", "typeId": 2,
        "recommendChannels": [201],
        "autoSelectChannel": 201,
        "levels": [
            _level(21, "Hong Kong", "HK", "hk-vip", 1, 1, [201, 202],
                   [_level(211, "Kowloon", "kln", "hk-kowloon", 1, 2, [203])]),
            _level(22, "United States", "US", "us-vip", 2, 1, [],
                   [_level(221, "California", "california", "us-ca", 1, 2, [204, 205])]),
        ],
    },
    {
        "groupType": "SVIP", "typeId": 1,
        "autoSelectChannel": 301,
        "levels": [
            _level(31, "Singapore", "SG", "sg-svip", 1, 1, [301], []),
            _level(32, "Japan Premium", "JP", "jp-svip", 2, 1, [302], []),
        ],
    },
]

FAVORITE_TYPE_ID = 4
FAVORITE_LIMIT = 10


def catalog_payload(favourite_ids):
    data = []
    for t in TIERS:
        tier = {"groupType": t["groupType"],
                "levelRelationshipList": copy.deepcopy(t["levels"])}
        for key in ("independentChannels", "recommendChannels"):
            if key in t:
                tier[key] = [CHANNELS[c] for c in t[key]]
        if "autoSelectChannel" in t:
            tier["autoSelectChannel"] = CHANNELS[t["autoSelectChannel"]]
        data.append(tier)
    data.append({"groupType": "FAVORITES",
                 "favoriteChannels": [CHANNELS[c] for c in favourite_ids]})
    return ok_envelope(data)


def _group_channels(level):
    out = [c["id"] for c in level.get("relationChannels", [])]
    for sub in level.get("levels", []) or []:
        out += [c["id"] for c in sub.get("relationChannels", [])]
    return out


def _find_group(gid):
    for t in TIERS:
        for lv in t["levels"]:
            if lv["id"] == gid:
                return lv
            for sub in lv.get("levels", []) or []:
                if sub["id"] == gid:
                    return sub
    return None


class Service:
    def __init__(self, seal, https_hosts, plain_ports, node_keys):
        self._seal = seal  # bytes -> sealed text
        self._https_hosts = https_hosts  # callable -> list of "host:port" of the HTTPS listeners
        self._plain_ports = plain_ports  # callable -> ports of the plain listeners
        self._node_keys = node_keys
        self._mu = threading.Lock()
        self._sessions = {}  # access token -> {"account": record, "web": web token}
        self.releases = None  # platform word -> scripted release record, or None (set by App)
        self._favourites = {}  # user number -> list of channel ids
        self._wg_tokens = {}  # token -> channel id
        self._next_peer = 2

    # ---- helpers ----

    def _session(self, req):
        auth = req.header("Authorization") or ""
        if not auth.startswith("Bearer "):
            return None
        with self._mu:
            s = self._sessions.get(auth[len("Bearer "):])
        return s["account"] if s else None

    @staticmethod
    def _rejected():
        return error_reply(401, "005", "session expired, please log in again")

    @staticmethod
    def _login_data(account, tokens):
        d = {k: v for k, v in account.items() if k not in ("account", "password")}
        d["accessToken"], d["webAccessToken"] = tokens
        return d

    def _new_tokens(self, account):
        tokens = ("at-" + os.urandom(12).hex(), "wt-" + os.urandom(12).hex())
        with self._mu:
            self._sessions[tokens[0]] = {"account": account, "web": tokens[1]}
        return tokens

    # ---- routes ----

    def login(self, req):
        try:
            body = json.loads(req.body)
        except ValueError:
            return error_reply(400, "001", "request body is not JSON")
        if not isinstance(body, dict):
            return error_reply(400, "001", "request body is not an object")
        missing = [k for k in ("account", "password", "deviceToken") if not body.get(k)]
        if missing:
            return error_reply(400, "001", "",
                               [{"field": missing[0], "message": "must not be empty"}])
        for acc in ACCOUNTS:
            if acc["account"] == body["account"] and acc["password"] == body["password"]:
                return json_reply(200, ok_envelope(self._login_data(acc, self._new_tokens(acc))))
        return error_reply(400, "002", "account or password is incorrect")

    def user_info(self, req):
        acc = self._session(req)
        if acc is None:
            return self._rejected()
        token = (req.header("Authorization") or "")[len("Bearer "):]
        with self._mu:
            web = self._sessions[token]["web"]
        return json_reply(200, ok_envelope(self._login_data(acc, (token, web))))

    def catalog(self, req):
        acc = self._session(req)
        if acc is None:
            return self._rejected()
        with self._mu:
            favs = list(self._favourites.get(acc["userNumber"], []))
        return json_reply(200, catalog_payload(favs))

    def catalog_anonymous(self, req):
        return json_reply(200, catalog_payload([]))

    def _favourite(self, req, add):
        acc = self._session(req)
        if acc is None:
            return self._rejected()
        try:
            cid = int(req.params[0])
        except ValueError:
            cid = None
        if cid not in CHANNELS:
            return error_reply(404, "004", "channel not found")
        with self._mu:
            favs = self._favourites.setdefault(acc["userNumber"], [])
            if add:
                if cid not in favs:
                    if len(favs) >= FAVORITE_LIMIT:
                        return error_reply(406, "006", "favorite limit reached")
                    favs.append(cid)
            elif cid in favs:
                favs.remove(cid)
        return Reply(204)

    def favorite_add(self, req):
        return self._favourite(req, True)

    def favorite_remove(self, req):
        return self._favourite(req, False)

    def heartbeat(self, req):
        acc = self._session(req)
        if acc is None:
            return self._rejected()
        user, times, protocol = req.params
        if user != str(acc["userNumber"]):
            return error_reply(403, "003", "user number does not match the session")
        if not times.isdigit() or not protocol:
            return error_reply(400, "001", "invalid heartbeat path")
        return json_reply(200, ok_envelope({
            "isDeviceActive": True, "isUserExpired": acc["leftDays"] <= 0,
            "timestampOfNextHeartBeat": 60}))

    def _choose(self, req, acc):
        """Channel id the connect request names, or the backend's choice; None when unknown."""
        cid = req.params[0]
        if cid != "0":
            return int(cid) if cid.isdigit() and int(cid) in CHANNELS else None
        group = req.query_value("groupId")
        kind = req.query_value("type")
        if group is not None:
            lv = _find_group(int(group)) if group.lstrip("-").isdigit() else None
            ids = _group_channels(lv) if lv is not None else []
            return ids[0] if ids else None
        if kind == str(FAVORITE_TYPE_ID):
            with self._mu:
                favs = self._favourites.get(acc["userNumber"], [])
                return favs[0] if favs else None
        if kind is not None:
            for t in TIERS:
                if str(t["typeId"]) == kind:
                    return t["autoSelectChannel"]
            return None
        return TIERS[0]["autoSelectChannel"]

    def _connect_data(self, ch, wg_token):
        if ch["type"] == "WGVPN":
            plain = self._plain_ports()
            return {
                "wg_enabled": True, "ss_enabled": False, "wg_token": wg_token,
                "server": list(self._node_keys["wg_servers"]),
                "wvpn": {"manage_ip": "127.0.0.1",
                         "manage_port": str(plain[0]) if plain else "",
                         "server_port": self._node_keys["wg_port"], "subnet_mask": 114,
                         "server_pubkey": self._node_keys["wg_public"],
                         "dns": "10.7.0.1, fd00:7::1", "mtu": 1420},
            }
        return {
            "ss_enabled": True, "server": [self._node_keys["veltosocks_server"]],
            "server_port": self._node_keys["veltosocks_port"],
            "ss_version": 36, "public_key": self._node_keys["veltosocks_public_hex"],
            "channel_session_id": os.urandom(24).hex(), "auth_reserved": 0,
            "dns_server": list(self._node_keys["veltosocks_dns"]),
            "ipv6": self._node_keys["veltosocks_ipv6"], "udp_timeout": 60,
            "tcp_fast_open": "auto",
        }

    def connect(self, req):
        acc = self._session(req)
        if acc is None:
            return self._rejected()
        try:
            pub = base64.b64decode(json.loads(req.body)["pubkey"], validate=True)
        except (ValueError, KeyError, TypeError):
            pub = b""
        if len(pub) != 32:
            return error_reply(400, "001", "pubkey is invalid")
        if req.query_value("disconnect-oldest-device") is None:
            return error_reply(400, "001", "disconnect-oldest-device is required")
        cid = self._choose(req, acc)
        if cid is None:
            return error_reply(404, "004", "channel not found")
        ch = CHANNELS[cid]
        token = "wg-" + os.urandom(12).hex()
        if ch["type"] == "WGVPN":
            with self._mu:
                self._wg_tokens[token] = cid
        sealed = self._seal(json.dumps(self._connect_data(ch, token)).encode())
        return json_reply(200, {
            "code": "0", "message": "ok",
            "meta": {"protocol": ch["type"], "source": "API", "target": ch["countryCode"],
                     "smartConnectionChannelId": cid,
                     "smartConnectionChannelName": ch["name"], "isReachMaxLimit": False,
                     "deviceCount": acc["maxDeviceCount"], "activeDeviceCount": 1,
                     "deviceType": "WINDOWS", "deviceName": "test-desktop"},
            "data": sealed,
        })

    def disconnect(self, req):
        if self._session(req) is None:
            return self._rejected()
        return Reply(204)

    def directory_body(self):
        api = ["https://api%d.velto.test:%s" % (i + 1, hp.rsplit(":", 1)[1])
               for i, hp in enumerate(self._https_hosts())]
        return {"data": self._seal(json.dumps({"api": api}).encode())}

    def domains(self, req):
        return json_reply(200, self.directory_body())

    def directory(self, req):
        return json_reply(200, self.directory_body())

    def build_version(self, req):
        return json_reply(200, ok_envelope({"version": "1.4.2", "buildNumber": 57}))

    def ip_echo(self, req):
        return json_reply(200, {"ip": req.peer})

    def user_ip_info(self, req):
        return json_reply(200, ok_envelope({"ip": req.peer}))

    def wg_add_peer(self, req):
        try:
            body = json.loads(req.body)
            pub = base64.b64decode(body["client_pub_key"], validate=True)
            token = body["token"]
        except (ValueError, KeyError, TypeError):
            return error_reply(400, "001", "invalid request")
        if len(pub) != 32:
            return error_reply(400, "001", "client_pub_key is invalid")
        with self._mu:
            if token not in self._wg_tokens:
                return error_reply(403, "", "invalid token")
            n = self._next_peer
            self._next_peer += 1
        ip, ipv6 = "10.7.%d.%d" % (n // 250, n % 250 + 2), "fd00:7::%x" % n
        # The node learns the peer before the client hears its addresses: on every wireguard-go
        # interface that stands for one of the node's servers.
        for ifname in self._node_keys["wg_interfaces"]:
            done = subprocess.run(["wg", "set", ifname, "peer", body["client_pub_key"],
                                   "allowed-ips", "%s/32,%s/128" % (ip, ipv6)],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                return error_reply(500, "", "register peer on %s: %s" % (ifname, done.stderr.strip()))
        return json_reply(200, {"ip": ip, "ipv6": ipv6})

    def latest_release(self, req):
        rec = self.releases(req.params[0]) if self.releases else None
        if rec is None:
            return error_reply(404, "004", "no release for platform %s" % req.params[0])
        return json_reply(200, ok_envelope(rec))
