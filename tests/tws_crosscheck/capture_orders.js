#!/usr/bin/env node
// Captures the PLACE_ORDER and CANCEL_ORDER messages that @stoqey/ib writes for a list of orders,
// so that our own encoder can be compared with an independent client field by field.
//
//   node capture_orders.js ORDERS.json
//
// ORDERS.json is an array of
//   {"kind":"place","orderId":N,"contract":{...Contract fields...},"order":{...Order fields...}}
//   {"kind":"cancel","orderId":N}                 (optionally "manualOrderCancelTime":"...")
//   {"kind":"completed","apiOnly":true|false}     (REQ_COMPLETED_ORDERS)
//   {"kind":"depth","reqId":N,"contract":{...},"numRows":N,"isSmartDepth":B}  (REQ_MKT_DEPTH)
//   {"kind":"cancelDepth","reqId":N,"isSmartDepth":B}                        (CANCEL_MKT_DEPTH)
//   {"kind":"tape","reqId":N,"contract":{...},"tickType":"AllLast"}   (REQ_TICK_BY_TICK_DATA)
//   {"kind":"cancelTape","reqId":N}                            (CANCEL_TICK_BY_TICK_DATA)
//
// A tiny gateway on 127.0.0.1 (a free port) answers the handshake with server version 176, then
// sends MANAGED_ACCTS and NEXT_VALID_ID, which is all @stoqey/ib waits for before it sends queued
// requests. Each entry is then handed to @stoqey/ib in turn, and every message it puts on the wire
// is printed as one line: a JSON array of the message's fields as strings (field 0 is the message
// id). Left out: the "API\0" prefix with the version range and START_API (71), the only message
// the low-level IBApi class sends by itself; IBApi sends no other request on its own (no
// REQ_IDS, no REQ_CURRENT_TIME keep-alive: that belongs to IBApiNext, which is not used here).
//
// One entry gives exactly one line. When @stoqey/ib refuses an entry (its encoder reports an
// error instead of sending), that is written to standard error and nothing to standard output
// for the entry; the exit status is then 3. Exit status 0: every entry produced its message.
// Exit status 2: bad arguments or input; 4: timed out (the whole run is bounded by 15 s).
"use strict";

const fs = require("fs");
const net = require("net");
const { IBApi, EventName } = require("@stoqey/ib");

const SERVER_VERSION = 176;
const NEXT_VALID_ID = 1;
const ACCOUNTS = "DU1234567,DU7654321";
const ENTRY_TIMEOUT_MS = 3000;
const TOTAL_TIMEOUT_MS = 15000;

function fail(status, text) {
  process.stderr.write(`capture_orders: ${text}\n`);
  process.exit(status);
}

function frame(fields) {
  const body = Buffer.from(fields.map((f) => `${f}\0`).join(""), "utf8");
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length, 0);
  return Buffer.concat([head, body]);
}

function splitFields(payload) {
  const fields = [];
  let start = 0;
  for (let i = 0; i < payload.length; i++) {
    if (payload[i] === 0) {
      fields.push(payload.subarray(start, i).toString("utf8"));
      start = i + 1;
    }
  }
  if (start !== payload.length) {
    // A payload always ends with NUL; anything after the last NUL is reported as a field of its
    // own so that a malformed message shows up in the comparison instead of vanishing.
    fields.push(payload.subarray(start).toString("utf8"));
  }
  return fields;
}

function loadEntries(file) {
  let entries;
  try {
    entries = JSON.parse(fs.readFileSync(file, "utf8"));
  } catch (e) {
    fail(2, `cannot read ${file}: ${e.message}`);
  }
  if (!Array.isArray(entries)) fail(2, "ORDERS.json must hold an array");
  entries.forEach((e, i) => {
    const kinds = ["place", "cancel", "completed", "depth", "cancelDepth", "tape", "cancelTape"];
    if (!e || !kinds.includes(e.kind)) {
      fail(2, `entry ${i}: "kind" must be one of ${kinds.join(", ")}`);
    }
    if (["depth", "cancelDepth", "tape", "cancelTape"].includes(e.kind)) {
      if (!Number.isInteger(e.reqId)) fail(2, `entry ${i}: "reqId" must be an integer`);
      if ((e.kind === "depth" || e.kind === "tape") && typeof e.contract !== "object") {
        fail(2, `entry ${i}: a ${e.kind} request needs a "contract" object`);
      }
      return;
    }
    if (e.kind === "completed") {
      if (typeof e.apiOnly !== "boolean") fail(2, `entry ${i}: "apiOnly" must be true or false`);
      return;
    }
    if (!Number.isInteger(e.orderId)) fail(2, `entry ${i}: "orderId" must be an integer`);
    if (e.kind === "place" && (typeof e.contract !== "object" || typeof e.order !== "object")) {
      fail(2, `entry ${i}: a place needs "contract" and "order" objects`);
    }
  });
  return entries;
}

// The fake gateway: handshake, then every frame after START_API goes to `onMessage`.
function startGateway(onReady, onMessage) {
  const server = net.createServer((sock) => {
    let buf = Buffer.alloc(0);
    let stage = "prefix"; // prefix -> version -> frames
    sock.on("data", (data) => {
      buf = Buffer.concat([buf, data]);
      for (;;) {
        if (stage === "prefix") {
          if (buf.length < 4) return;
          if (buf.subarray(0, 4).toString("latin1") !== "API\0") fail(4, "client did not send API\\0");
          buf = buf.subarray(4);
          stage = "version";
        } else {
          if (buf.length < 4) return;
          const len = buf.readUInt32BE(0);
          if (buf.length < 4 + len) return;
          const payload = buf.subarray(4, 4 + len);
          buf = buf.subarray(4 + len);
          if (stage === "version") {
            sock.write(frame([SERVER_VERSION, "20260101 12:00:00 EST"]));
            stage = "frames";
            continue;
          }
          const fields = splitFields(payload);
          if (fields[0] === "71") {
            sock.write(frame([15, 1, ACCOUNTS]));
            sock.write(frame([9, 1, NEXT_VALID_ID]));
            continue;
          }
          onMessage(fields);
        }
      }
    });
    sock.on("error", () => {});
  });
  server.listen(0, "127.0.0.1", () => onReady(server, server.address().port));
  return server;
}

function main() {
  // A reader that stops early (`| head`) is not an error of ours.
  process.stdout.on("error", () => process.exit(0));
  if (process.argv.length !== 3) fail(2, "usage: node capture_orders.js ORDERS.json");
  const entries = loadEntries(process.argv[2]);

  const totalTimer = setTimeout(() => fail(4, `timed out after ${TOTAL_TIMEOUT_MS / 1000} s`), TOTAL_TIMEOUT_MS);
  let refused = 0;
  let index = 0;
  let waiter = null; // resolves the entry in flight: ("message", fields) or ("error", text)

  let api;
  const server = startGateway(
    (_srv, port) => {
      api = new IBApi({ host: "127.0.0.1", port, clientId: 0 });
      api.on(EventName.error, (err, code, reqId) => {
        if (waiter) waiter("error", `${code} ${err && err.message} (id ${reqId})`);
      });
      api.once(EventName.nextValidId, () => next());
      api.connect();
    },
    (fields) => {
      if (waiter) waiter("message", fields);
      else process.stdout.write(`${JSON.stringify(fields)}\n`);
    },
  );

  function finish() {
    clearTimeout(totalTimer);
    api.disconnect();
    server.close();
    process.stdout.write("", () => process.exit(refused ? 3 : 0));
  }

  function next() {
    if (index >= entries.length) return finish();
    const entry = entries[index];
    const at = index;
    index += 1;
    const timer = setTimeout(() => fail(4, `entry ${at}: no message within ${ENTRY_TIMEOUT_MS} ms`), ENTRY_TIMEOUT_MS);
    waiter = (what, value) => {
      clearTimeout(timer);
      waiter = null;
      if (what === "message") {
        process.stdout.write(`${JSON.stringify(value)}\n`);
      } else {
        refused += 1;
        process.stderr.write(`capture_orders: entry ${at} refused by @stoqey/ib: ${value}\n`);
      }
      setImmediate(next);
    };
    if (entry.kind === "place") {
      api.placeOrder(entry.orderId, entry.contract, entry.order);
    } else if (entry.kind === "completed") {
      api.reqCompletedOrders(entry.apiOnly);
    } else if (entry.kind === "depth") {
      api.reqMktDepth(entry.reqId, entry.contract, entry.numRows, entry.isSmartDepth, []);
    } else if (entry.kind === "cancelDepth") {
      api.cancelMktDepth(entry.reqId, entry.isSmartDepth);
    } else if (entry.kind === "tape") {
      api.reqTickByTickData(entry.reqId, entry.contract, entry.tickType, 0, false);
    } else if (entry.kind === "cancelTape") {
      api.cancelTickByTickData(entry.reqId);
    } else {
      api.cancelOrder(entry.orderId, entry.manualOrderCancelTime);
    }
  }
}

main();
