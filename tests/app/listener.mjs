// A loopback listener that records every connection it gets: the window
// tests check that refused navigations and fetches never reach it.
// usage: node listener.mjs <port file> <log file>
import { appendFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";

const [portFile, logFile] = process.argv.slice(2);
writeFileSync(logFile, "");
const server = createServer((socket) => {
  appendFileSync(logFile, "connection\n");
  socket.destroy();
});
server.listen(0, "127.0.0.1", () => writeFileSync(portFile, String(server.address().port)));
