// Runs a PAC script the way a browser does, with the standard PAC helpers and a fixed DNS table:
//   node pac_runner.js <script.pac> <input.json>
// input: {"dns": {"name": "address", ...}, "myIp": "address", "calls": [["url", "host"], ...]}
// Prints {"decisions": [...], "rules": [...], "alerts": [...]}: the answer of FindProxyForURL for
// each call, the script's rule list when it has one, and what the script passed to alert() (the
// PAC debugging helper, which code injected into a script would call). A script that does not
// parse ends the process with an error.
"use strict";
const fs = require("fs");
const net = require("net");
const vm = require("vm");

const [scriptPath, inputPath] = process.argv.slice(2);
const input = JSON.parse(fs.readFileSync(inputPath, "utf8"));
const dns = input.dns || {};

function ipv4Value(text) {
  return text.split(".").reduce((acc, part) => (acc << 8n) | BigInt(Number(part)), 0n);
}

function ipv6Value(text) {
  const groups = (s) =>
    s === ""
      ? []
      : s.split(":").flatMap((g) => {
          if (!g.includes(".")) return [parseInt(g, 16)];
          const v = Number(ipv4Value(g));
          return [Math.floor(v / 65536), v % 65536];
        });
  let all;
  if (text.includes("::")) {
    const [head, tail] = text.split("::");
    const h = groups(head), t = groups(tail);
    all = [...h, ...new Array(8 - h.length - t.length).fill(0), ...t];
  } else {
    all = groups(text);
  }
  return all.reduce((acc, g) => (acc << 16n) | BigInt(g), 0n);
}

function parseIP(text) {
  if (typeof text !== "string") return null;
  if (net.isIPv4(text)) return { v6: false, value: ipv4Value(text) };
  if (net.isIPv6(text)) return { v6: true, value: ipv6Value(text) };
  return null;
}

function dnsResolve(host) {
  if (Object.prototype.hasOwnProperty.call(dns, host)) return dns[host];
  return net.isIP(host) ? host : null;
}

function isInNet(host, pattern, mask) {
  const addr = parseIP(host) || parseIP(dnsResolve(host));
  const p = parseIP(pattern), m = parseIP(mask);
  if (!addr || !p || !m || addr.v6 !== p.v6 || p.v6 !== m.v6) return false;
  return (addr.value & m.value) === (p.value & m.value);
}

const alerts = [];
const sandbox = {
  alert: (message) => alerts.push(String(message)),
  isPlainHostName: (host) => host.indexOf(".") < 0,
  dnsDomainIs: (host, domain) =>
    host.length >= domain.length && host.substring(host.length - domain.length) === domain,
  shExpMatch: (str, pattern) =>
    new RegExp(
      "^" + pattern.replace(/[.+^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*").replace(/\?/g, ".") + "$"
    ).test(str),
  isInNet,
  dnsResolve,
  myIpAddress: () => input.myIp || "127.0.0.1",
};
vm.createContext(sandbox);
vm.runInContext(fs.readFileSync(scriptPath, "utf8"), sandbox, { filename: scriptPath });
const decisions = (input.calls || []).map(([url, host]) => sandbox.FindProxyForURL(url, host));
const rules = vm.runInContext("typeof rules === 'undefined' ? null : rules", sandbox);
process.stdout.write(JSON.stringify({ decisions, rules, alerts }) + "\n");
