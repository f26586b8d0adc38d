// The timing reference for the export reader: whatsapp-chat-parser's parseString (pinned in
// this folder's package-lock.json) on one export, as a whole process beside
// `tandrel-link import --dry-run` of the same file. Prints the messages it found and the
// time parseString itself took, without reading the file and starting Node.
//
//   node bench/parse_reference.mjs FILE
import { readFileSync } from "node:fs";
import { parseString } from "whatsapp-chat-parser";

const text = readFileSync(process.argv[2], "utf8");
const start = process.hrtime.bigint();
const messages = parseString(text, { daysFirst: true });
const ms = Number(process.hrtime.bigint() - start) / 1e6;
console.log(`${messages.length} messages; parseString ${ms.toFixed(0)} ms`);
