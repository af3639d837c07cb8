#!/usr/bin/env node
// The TWS gateway simulator checked by an independent client: @stoqey/ib connects to a freshly
// started brevalto-twssim and runs the flows the IBKR connector uses. Any decoding complaint of
// @stoqey/ib (missing or left-over fields, unknown message ids) fails the run.
//
//   node sim_check.js PATH/TO/brevalto-twssim
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const readline = require("node:readline");

let IBApi, EventName, Decoder;
try {
  ({ IBApi, EventName } = require("@stoqey/ib"));
  ({ Decoder } = require("@stoqey/ib/dist/core/io/decoder"));
} catch (e) {
  console.error("@stoqey/ib is missing: run `npm ci` in tests/tws_crosscheck");
  process.exit(1);
}

// COMPLETED_ORDER at version 176 carries faProfile after faPercentage: IB's own clients (Java
// EOrderDecoder, Python OrderDecoder) read it while the server version is below 177, and so
// does the simulator write it. @stoqey/ib 1.6.10 decides by its decoder's version, which is the
// maximum for completed orders, and reads no faProfile, so every later field would reach it one
// place early. The shim takes that one field (always empty here) out before @stoqey/ib decodes
// the message; everything else is decoded and checked as it stands.
const COMPLETED_ORDER = 101;
const FA_PROFILE = 30; // its place after the message id
let faProfilesDropped = 0;
const processMsg = Decoder.prototype.processMsg;
Decoder.prototype.processMsg = function (msgId) {
  if (msgId === COMPLETED_ORDER && this.dataQueue[FA_PROFILE] === "") {
    this.dataQueue.splice(FA_PROFILE, 1);
    faProfilesDropped += 1;
  }
  return processMsg.call(this, msgId);
};

const SIM = process.argv[2];
if (!SIM) {
  console.error("usage: node sim_check.js PATH/TO/brevalto-twssim");
  process.exit(2);
}

const WAIT_MS = 5000;
let sim;
let ib;
const decodingProblems = [];
const errors = []; // [code, reqId, message] of every error event

function startSimulator() {
  return new Promise((resolve, reject) => {
    sim = spawn(SIM, ["--port", "0", "--seed", "7", "--tick-ms", "50", "--pnl-ms", "100"], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    const timer = setTimeout(() => reject(new Error("no PORT line from the simulator")), WAIT_MS);
    sim.on("error", reject);
    readline.createInterface({ input: sim.stdout }).once("line", (line) => {
      clearTimeout(timer);
      const m = /^PORT (\d+)$/.exec(line);
      if (!m) reject(new Error(`unexpected first line: ${line}`));
      else resolve(Number(m[1]));
    });
  });
}

// Resolves with the collected events once `done` returns true; rejects after WAIT_MS.
function collect(events, done, what) {
  return new Promise((resolve, reject) => {
    const seen = [];
    const handlers = [];
    const finish = (err) => {
      clearTimeout(timer);
      for (const [name, h] of handlers) ib.off(name, h);
      if (err) reject(err);
      else resolve(seen);
    };
    const timer = setTimeout(
      () => finish(new Error(`timed out waiting for ${what}; saw ${JSON.stringify(seen)}`)),
      WAIT_MS,
    );
    for (const name of events) {
      const h = (...args) => {
        seen.push([name, ...args]);
        if (done(name, args, seen)) finish();
      };
      handlers.push([name, h]);
      ib.on(name, h);
    }
  });
}

function errorFor(reqId) {
  return (name, args) => name === EventName.error && args[2] === reqId;
}

const stock = (symbol) => ({ symbol, secType: "STK", exchange: "SMART", currency: "USD" });

let nextOrderId;
let accountsText;

before(async () => {
  const port = await startSimulator();
  ib = new IBApi({ host: "127.0.0.1", port, clientId: 11 });
  ib.on(EventName.error, (err, code, reqId) => {
    const text = err && err.message ? err.message : String(err);
    errors.push([code, reqId, text]);
    if (/unprocessed data|Underrun|No parser implementation/i.test(text)) decodingProblems.push(text);
  });
  const ready = collect(
    [EventName.nextValidId, EventName.managedAccounts],
    (_n, _a, seen) =>
      seen.some((e) => e[0] === EventName.nextValidId) &&
      seen.some((e) => e[0] === EventName.managedAccounts),
    "the connection",
  );
  ib.connect();
  const seen = await ready;
  nextOrderId = seen.find((e) => e[0] === EventName.nextValidId)[1];
  accountsText = seen.find((e) => e[0] === EventName.managedAccounts)[1];
});

after(async () => {
  if (ib) ib.disconnect();
  if (sim) {
    const exited = new Promise((resolve) => sim.once("exit", (code, signal) => resolve([code, signal])));
    sim.kill("SIGTERM");
    const [code] = await exited;
    assert.equal(code, 0, "the simulator ends cleanly on SIGTERM");
  }
});

test("handshake at server version 176 with managed accounts and a next valid id", () => {
  assert.equal(ib.serverVersion, 176);
  assert.equal(accountsText, "DU1234567,DU7654321");
  assert.ok(Number.isInteger(nextOrderId) && nextOrderId > 0);
});

test("managed accounts on request", async () => {
  const wait = collect([EventName.managedAccounts], () => true, "managed accounts");
  ib.reqManagedAccts();
  const [[, list]] = await wait;
  assert.equal(list, "DU1234567,DU7654321");
});

test("positions of every account, including one closed today, then the end", async () => {
  const wait = collect([EventName.position, EventName.positionEnd], (n) => n === EventName.positionEnd, "positions");
  ib.reqPositions();
  const seen = await wait;
  ib.cancelPositions();
  const rows = seen
    .filter((e) => e[0] === EventName.position)
    .map(([, account, contract, pos, avgCost]) => [account, contract.symbol, contract.conId, pos, avgCost]);
  assert.deepEqual(rows, [
    ["DU1234567", "AAPL", 265598, 100, 185.5],
    ["DU1234567", "MSFT", 272093, -20, 415.25],
    ["DU1234567", "IBM", 8314, 0, 0],
    ["DU7654321", "SPY", 756733, 10, 465.1],
  ]);
});

test("all open orders with their status, then the end", async () => {
  const wait = collect(
    [EventName.openOrder, EventName.orderStatus, EventName.openOrderEnd],
    (n) => n === EventName.openOrderEnd,
    "open orders",
  );
  ib.reqAllOpenOrders();
  const seen = await wait;
  const open = seen.filter((e) => e[0] === EventName.openOrder);
  assert.equal(open.length, 2);
  const [, id, contract, order, state] = open[0];
  assert.equal(contract.symbol, "TSLA");
  assert.equal(order.action, "BUY");
  assert.equal(order.orderType, "LMT");
  assert.equal(order.lmtPrice, 120);
  assert.equal(order.totalQuantity, 10);
  assert.equal(order.tif, "DAY");
  assert.equal(order.account, "DU1234567");
  assert.equal(order.clientId, 0);
  assert.equal(state.status, "Submitted");
  const status = seen.find((e) => e[0] === EventName.orderStatus && e[1] === id);
  assert.deepEqual(status.slice(2, 6), ["Submitted", 0, 10, 0]);
  assert.equal(open[1][2].symbol, "SPY");
  assert.equal(open[1][3].tif, "GTC");
});

test("account summary with $LEDGER:ALL rows per currency", async () => {
  const wait = collect(
    [EventName.accountSummary, EventName.accountSummaryEnd],
    (n, a) => n === EventName.accountSummaryEnd && a[0] === 21,
    "the account summary",
  );
  ib.reqAccountSummary(21, "All", "AccountType,NetLiquidation,TotalCashValue,BuyingPower,$LEDGER:ALL");
  const seen = await wait;
  ib.cancelAccountSummary(21);
  const rows = seen.filter((e) => e[0] === EventName.accountSummary).map((e) => e.slice(1));
  const find = (account, tag, ccy) => rows.find((r) => r[1] === account && r[2] === tag && r[4] === ccy);
  assert.equal(find("DU1234567", "AccountType", "")[3], "INDIVIDUAL");
  for (const account of ["DU1234567", "DU7654321"]) {
    const netLiq = Number(find(account, "NetLiquidation", "USD")[3]);
    assert.ok(netLiq > 0, `${account} net liquidation ${netLiq}`);
    assert.ok(find(account, "UnrealizedPnL", "BASE"), `${account} has a BASE ledger`);
    assert.ok(find(account, "CashBalance", "USD"), `${account} has a USD ledger`);
  }
  assert.equal(find("DU1234567", "CashBalance", "EUR")[3], "2500.00");
  assert.equal(find("DU1234567", "ExchangeRate", "EUR")[3], "1.08");
  assert.ok(rows.every((r) => r[0] === 21));
});

test("P&L about once a second until cancelled", async () => {
  const wait = collect(
    [EventName.pnl],
    (_n, _a, seen) => seen.filter((e) => e[1] === 31).length >= 2,
    "two P&L messages",
  );
  ib.reqPnL(31, "DU1234567", "");
  const seen = await wait;
  ib.cancelPnL(31);
  for (const [, reqId, daily, unrealized, realized] of seen) {
    assert.equal(reqId, 31);
    assert.ok(Number.isFinite(daily) && Number.isFinite(unrealized) && Number.isFinite(realized));
  }
});

test("contract details of a stock, and error 200 for an unknown one", async () => {
  let wait = collect(
    [EventName.contractDetails, EventName.contractDetailsEnd],
    (n) => n === EventName.contractDetailsEnd,
    "contract details",
  );
  ib.reqContractDetails(41, stock("AAPL"));
  const seen = await wait;
  const details = seen.filter((e) => e[0] === EventName.contractDetails);
  assert.equal(details.length, 1);
  const d = details[0][2];
  assert.equal(d.contract.conId, 265598);
  assert.equal(d.contract.symbol, "AAPL");
  assert.equal(d.contract.primaryExch, "NASDAQ");
  assert.equal(d.minTick, 0.01);
  assert.equal(d.longName, "APPLE INC");
  assert.equal(d.timeZoneId, "US/Eastern");
  assert.deepEqual(d.secIdList, [{ tag: "ISIN", value: "US0378331005" }]);

  wait = collect([EventName.error], errorFor(42), "error 200");
  ib.reqContractDetails(42, stock("NOPE"));
  const [[, , code]] = await wait;
  assert.equal(code, 200);
});

test("matching symbols with descriptions", async () => {
  const wait = collect([EventName.symbolSamples], (_n, a) => a[0] === 51, "symbol samples");
  ib.reqMatchingSymbols(51, "aa");
  const [[, , list]] = await wait;
  const symbols = list.map((d) => d.contract.symbol);
  assert.deepEqual(symbols, ["AAPL", "AAP"]);
  assert.equal(list[0].contract.description, "APPLE INC");
  assert.equal(list[0].contract.primaryExch, "NASDAQ");
  assert.deepEqual(list[0].derivativeSecTypes, ["CFD", "OPT", "WAR"]);
});

test("delayed market data ticks after market data type 3", async () => {
  const wait = collect(
    [EventName.tickPrice, EventName.marketDataType],
    (_n, _a, seen) => [66, 67, 68].every((t) => seen.some((e) => e[0] === EventName.tickPrice && e[2] === t)),
    "delayed bid, ask and last",
  );
  ib.reqMarketDataType(3);
  ib.reqMktData(61, stock("MSFT"), "", false, false);
  const seen = await wait;
  ib.cancelMktData(61);
  assert.ok(seen.some((e) => e[0] === EventName.marketDataType && e[1] === 61 && e[2] === 3));
  const price = (t) => seen.find((e) => e[0] === EventName.tickPrice && e[2] === t)[3];
  assert.ok(price(66) <= price(67), "bid <= ask");
  assert.ok(price(68) > 300 && price(68) < 500, "last near the base price");
});

test("a marketable limit order fills", async () => {
  const id = nextOrderId++;
  const wait = collect(
    [EventName.orderStatus, EventName.openOrder],
    (n, a) => n === EventName.orderStatus && a[0] === id && a[1] === "Filled",
    "the fill",
  );
  ib.placeOrder(id, stock("AAPL"), {
    action: "BUY",
    orderType: "LMT",
    lmtPrice: 400,
    totalQuantity: 5,
    tif: "DAY",
    account: "DU1234567",
    transmit: true,
  });
  const seen = await wait;
  const filled = seen.filter((e) => e[0] === EventName.orderStatus && e[1] === id).pop();
  const [, , , filledQty, remaining, avgFillPrice] = filled;
  assert.equal(filledQty, 5);
  assert.equal(remaining, 0);
  assert.ok(avgFillPrice > 100 && avgFillPrice < 400, `fill price ${avgFillPrice}`);
  const open = seen.find((e) => e[0] === EventName.openOrder && e[1] === id);
  assert.equal(open[2].symbol, "AAPL");
  assert.equal(open[3].clientId, 11);
});

test("a resting order is cancelled; cancelling it again or an unknown id is an error", async () => {
  const id = nextOrderId++;
  let wait = collect([EventName.orderStatus], (_n, a) => a[0] === id, "the working order");
  ib.placeOrder(id, stock("IBM"), {
    action: "BUY",
    orderType: "LMT",
    lmtPrice: 80,
    totalQuantity: 1,
    tif: "GTC",
    account: "DU7654321",
    transmit: true,
  });
  assert.equal((await wait)[0][2], "Submitted");

  wait = collect(
    [EventName.orderStatus, EventName.error],
    (_n, _a, seen) =>
      seen.some((e) => e[0] === EventName.orderStatus && e[1] === id && e[2] === "Cancelled") &&
      seen.some((e) => e[0] === EventName.error && e[3] === id),
    "the cancel",
  );
  ib.cancelOrder(id);
  const seen = await wait;
  assert.equal(seen.find((e) => e[0] === EventName.error && e[3] === id)[2], 202);

  wait = collect([EventName.error], errorFor(id), "error 10148");
  ib.cancelOrder(id);
  assert.equal((await wait)[0][2], 10148);

  wait = collect([EventName.error], errorFor(987654), "error 10147");
  ib.cancelOrder(987654);
  assert.equal((await wait)[0][2], 10147);
});

test("refused orders: off the tick (110) and an unknown account (201)", async () => {
  let id = nextOrderId++;
  let wait = collect([EventName.error], errorFor(id), "error 110");
  ib.placeOrder(id, stock("AAPL"), {
    action: "BUY", orderType: "LMT", lmtPrice: 150.005, totalQuantity: 1, tif: "DAY",
    account: "DU1234567", transmit: true,
  });
  assert.equal((await wait)[0][2], 110);

  id = nextOrderId++;
  wait = collect([EventName.error], errorFor(id), "error 201");
  ib.placeOrder(id, stock("AAPL"), {
    action: "BUY", orderType: "LMT", lmtPrice: 150, totalQuantity: 1, tif: "DAY",
    account: "U9999999", transmit: true,
  });
  const [[, err, code]] = await wait;
  assert.equal(code, 201);
  assert.match(err.message, /^Order rejected - reason:/);
});

test("the fill shows in the positions", async () => {
  const wait = collect([EventName.position, EventName.positionEnd], (n) => n === EventName.positionEnd, "positions");
  ib.reqPositions();
  const seen = await wait;
  ib.cancelPositions();
  const aapl = seen.find((e) => e[0] === EventName.position && e[1] === "DU1234567" && e[2].symbol === "AAPL");
  assert.equal(aapl[3], 105);
});

test("completed orders of the day, then the end", async () => {
  const wait = collect(
    [EventName.completedOrder, EventName.completedOrdersEnd],
    (n) => n === EventName.completedOrdersEnd,
    "completed orders",
  );
  ib.reqCompletedOrders(false);
  const seen = await wait;
  const done = seen.filter((e) => e[0] === EventName.completedOrder);
  assert.ok(done.length >= 2, `${done.length} completed orders`);
  const filled = done.find(([, c, o]) => c.symbol === "AAPL" && o.lmtPrice === 400);
  assert.ok(filled, "the filled AAPL order");
  const [, contract, order, state] = filled;
  assert.equal(contract.conId, 265598);
  assert.equal(contract.secType, "STK");
  assert.equal(contract.exchange, "SMART");
  assert.equal(contract.currency, "USD");
  assert.equal(order.action, "BUY");
  assert.equal(order.totalQuantity, 5);
  assert.equal(order.orderType, "LMT");
  assert.equal(order.tif, "DAY");
  assert.equal(order.account, "DU1234567");
  assert.ok(order.permId > 0);
  assert.equal(order.filledQuantity, 5);
  assert.equal(state.status, "Filled");
  assert.equal(state.completedTime, "20250101 15:30:00 America/New_York");
  assert.equal(state.completedStatus, "Filled Size: 5");
  const ibm = done.find(([, c]) => c.symbol === "IBM");
  assert.ok(ibm, "the cancelled IBM order");
  assert.equal(ibm[3].status, "Cancelled");
  assert.equal(ibm[2].filledQuantity, 0);
  assert.equal(faProfilesDropped, done.length, "every completed order had its faProfile");
});

test("a SMART depth book and AllLast prints", async () => {
  const book = collect(
    [EventName.updateMktDepthL2],
    (_n, _a, seen) => seen.filter((e) => e[1] === 71 && e[4] === 0).length >= 20,
    "the first rows of the book",
  );
  ib.reqMktDepth(71, stock("AAPL"), 10, true, []);
  const rows = (await book).filter((e) => e[1] === 71);
  const inserts = rows.filter((e) => e[4] === 0);
  for (const side of [0, 1]) {
    const levels = inserts.filter((e) => e[5] === side);
    assert.deepEqual(levels.map((e) => e[2]), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
    for (const e of levels) {
      assert.ok(e[3].length > 0, "a venue");
      assert.ok(e[6] > 0 && e[7] > 0, "price and size");
      assert.equal(e[8], true, "isSmartDepth");
    }
  }
  assert.ok(errors.some(([code, reqId]) => code === 2152 && reqId === 71), "the 2152 venue note");
  const tape = collect(
    [EventName.tickByTickAllLast],
    (_n, a) => a[0] === 72,
    "a print",
  );
  ib.reqTickByTickData(72, stock("AAPL"), "AllLast", 0, false);
  const [[, reqId, type, time, price, size, , exchange]] = (await tape).filter((e) => e[1] === 72);
  ib.cancelMktDepth(71, true);
  ib.cancelTickByTickData(72);
  assert.equal(reqId, 72);
  assert.equal(type, 2);
  assert.ok(Number(time) > 1600000000, "Unix seconds");
  assert.ok(price > 0 && size > 0);
  assert.ok(exchange.length > 0);
});

test("capture_orders.js prints the fields @stoqey/ib writes for each entry", async () => {
  const path = require("node:path");
  const { execFile } = require("node:child_process");
  const here = __dirname;
  const stdout = await new Promise((resolve, reject) =>
    execFile(process.execPath, [path.join(here, "capture_orders.js"), path.join(here, "sample_orders.json")],
      { timeout: 20000 }, (err, out) => (err ? reject(err) : resolve(out))),
  );
  const lines = stdout.trim().split("\n").map((l) => JSON.parse(l));
  assert.equal(lines.length, 5);
  assert.equal(lines[0].length, 115);
  assert.deepEqual(lines[0].slice(0, 4), ["3", "1", "", "AAPL"]);
  assert.deepEqual(lines[0].slice(16, 24), ["BUY", "10", "LMT", "150.5", "", "DAY", "", "DU1234567"]);
  assert.deepEqual(lines[3], ["4", "1", "1", ""]);
  assert.deepEqual(lines[4], ["4", "1", "-5", ""]);
});

test("@stoqey/ib decoded every message without complaint", () => {
  assert.deepEqual(decodingProblems, []);
  const unexpected = errors.filter(([code]) => ![110, 200, 201, 202, 2152, 10147, 10148].includes(code));
  assert.deepEqual(unexpected, []);
});
