// Proxy auto-config of velto. Everything takes the proxy but plain host names, the loopback
// networks and the direct domains; LAN networks take the proxy too.
var proxy = "__PROXY__";

// Domains that never take the proxy, with their subdomains.
var directDomains = {
__REPLACE__WITH__URL__
};

var directIpZone = [
["127.0.0.0", "255.0.0.0"],
["::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"],
];

// Whether ip lies in one of the zone's networks. Entries of the other address family are
// skipped: isInNet compares only addresses of one family.
function inZone(ip, zone) {
  var v6 = ip.indexOf(":") >= 0;
  for (var i = 0; i < zone.length; i++) {
    if ((zone[i][0].indexOf(":") >= 0) !== v6) continue;
    if (isInNet(ip, zone[i][0], zone[i][1])) return true;
  }
  return false;
}

function isDottedIPv4(host) {
  return /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

function inDirectDomains(host) {
  var name = host.toLowerCase();
  for (;;) {
    if (Object.prototype.hasOwnProperty.call(directDomains, name)) return true;
    var dot = name.indexOf(".");
    if (dot < 0) return false;
    name = name.substring(dot + 1);
  }
}

// Host names are never resolved here: a lookup would leak every name to the local resolver.
function FindProxyForURL(url, host) {
  if (isPlainHostName(host)) return "DIRECT";
  if (isDottedIPv4(host)) return inZone(host, directIpZone) ? "DIRECT" : proxy;
  if (inDirectDomains(host)) return "DIRECT";
  return proxy;
}
