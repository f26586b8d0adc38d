// view_media through the official client against the stand-in bridge: media sent to a chat
// come back as an image, a still or audio that a host hands the model, and hostile or other
// files as a clear answer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { startRelay } from './browser_relay.mjs';
import { cleanupAll, connect, jsonOf, textOf } from './harness.mjs';

after(cleanupAll);

const ALICE = '4915123456789@s.whatsapp.net';
let relay;
let client;
before(async () => {
  relay = await startRelay('tandrel-view-', ['--seed-demo']);
  ({ client } = await connect({ storeDir: relay.store }));
});

const ffmpeg = (...args) => execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
const file = (name, bytes) => {
  const p = path.join(relay.root, name);
  if (bytes !== undefined) fs.writeFileSync(p, bytes);
  return p;
};

// Sends the file to Alice and answers the new message's ID.
async function sent(tool, media) {
  const r = jsonOf(await client.callTool({ name: tool, arguments: { recipient: ALICE, media_path: media } }));
  assert.equal(r.success, true, r.message);
  const last = textOf(await client.callTool({ name: 'list_messages', arguments: { chat_jid: ALICE, limit: 1, include_context: false } }));
  return last.match(/Message ID: (\S+) - Chat JID/)[1];
}
const view = (id) => client.callTool({ name: 'view_media', arguments: { message_id: id, chat_jid: ALICE } });

// Dimensions and mean colour of an encoded picture, as ffmpeg decodes it.
function look(bytes) {
  const p = file('look.bin', bytes);
  const [w, h] = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', p])
    .toString().trim().split(',').map(Number);
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', p, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 64 << 20 });
  const sum = [0, 0, 0];
  for (let i = 0; i < raw.length; i += 3) for (let c = 0; c < 3; c++) sum[c] += raw[i + c];
  return { w, h, mean: sum.map((s) => s / (raw.length / 3)) };
}

test('a photo comes back as an image of the expected size and colour, with its facts', async () => {
  const photo = file('photo.jpg');
  ffmpeg('-f', 'lavfi', '-i', 'color=c=0x3366CC:s=2000x1000', '-frames:v', '1', '-q:v', '2', photo);
  const r = await view(await sent('send_file', photo));
  assert.notEqual(r.isError, true, textOf(r));
  assert.deepEqual(r.content.map((c) => c.type), ['text', 'image']);
  const text = r.content[0].text;
  assert.match(text, /^Type: image\nSize: \d+ bytes\nFormat: JPEG, 2000 x 1000 pixels\nShown: JPEG, 1568 x 784 pixels\nPath: /);
  const shownPath = text.match(/^Path: (.+)$/m)[1];
  assert.ok(shownPath.startsWith(fs.realpathSync(relay.store) + path.sep), shownPath);
  assert.deepEqual(fs.readFileSync(shownPath), fs.readFileSync(photo), 'the path holds the photo as received');
  assert.equal(r.content[1].mimeType, 'image/jpeg');
  const seen = look(Buffer.from(r.content[1].data, 'base64'));
  assert.deepEqual([seen.w, seen.h], [1568, 784]);
  const want = [0x33, 0x66, 0xcc];
  seen.mean.forEach((m, c) => assert.ok(Math.abs(m - want[c]) < 6, `channel ${c}: ${m}`));
});

test('a sticker, a video and a voice note each come in their form', async () => {
  const sticker = file('sticker.webp');
  // Two frames (the encoder merges equal ones), half transparent.
  ffmpeg('-f', 'lavfi', '-i', 'color=c=red@0.5:s=800x800:r=5:d=0.4,format=rgba', '-f', 'lavfi', '-i', 'color=c=blue@0.5:s=800x800:r=5:d=0.4,format=rgba',
    '-filter_complex', 'concat=n=2', '-c:v', 'libwebp_anim', '-lossless', '1', sticker);
  const stickerId = await sent('send_file', sticker);
  // The stand-in types what is sent by its name; a sticker arrives as one.
  execFileSync('sqlite3', [path.join(relay.store, 'messages.db'), `update messages set media_type = 'sticker' where id = '${stickerId}'`]);
  const s = await view(stickerId);
  assert.deepEqual(s.content.map((c) => c.type), ['text', 'image'], textOf(s));
  assert.match(s.content[0].text, /^Type: sticker\n.*\nFormat: WebP, 800 x 800 pixels, animated \(the first frame is shown\)\nShown: PNG, 512 x 512 pixels\n/);
  assert.equal(s.content[1].mimeType, 'image/png');
  assert.deepEqual(Object.values(look(Buffer.from(s.content[1].data, 'base64'))).slice(0, 2), [512, 512]);

  const clip = file('clip.mp4');
  ffmpeg('-f', 'lavfi', '-i', 'color=c=0x3366CC:s=640x360:d=3', '-pix_fmt', 'yuv420p', clip);
  const v = await view(await sent('send_file', clip));
  assert.deepEqual(v.content.map((c) => c.type), ['text', 'image'], textOf(v));
  assert.match(v.content[0].text, /^Type: video\n.*\nDuration: 0:03 \(3\.0 s\)\nShown: a still from its start, JPEG, 640 x 360 pixels\n/);
  const still = look(Buffer.from(v.content[1].data, 'base64'));
  assert.ok(Math.abs(still.mean[2] - 0xcc) < 8, `blue: ${still.mean[2]}`);

  const wav = file('hello.wav');
  ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', wav);
  const voiceId = await sent('send_audio_message', wav);
  const a = await view(voiceId);
  assert.deepEqual(a.content.map((c) => c.type), ['text', 'audio'], textOf(a));
  assert.match(a.content[0].text, /^Type: audio\n.*\nDuration: 0:02 \(2\.\d s\)\nAudio: attached as audio\/ogg, the file as received\n/);
  assert.equal(a.content[1].mimeType, 'audio/ogg');
  const dl = jsonOf(await client.callTool({ name: 'download_media', arguments: { message_id: voiceId, chat_jid: ALICE } }));
  assert.deepEqual(Buffer.from(a.content[1].data, 'base64'), fs.readFileSync(dl.file_path));
});

// Debian 12's Node.js (18) has no zlib.crc32; PNG chunks need one.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A valid PNG of side x side 1-bit pixels, all black: some 50 kB that decode to gigabytes.
function pngBomb(side) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr[8] = 1; // bit depth; colour type 0 (grey), no interlace
  const rows = Buffer.alloc((1 + Math.ceil(side / 8)) * side);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

test('a decompression bomb, a truncated photo and another type of file each get a clear answer', async () => {
  const bomb = pngBomb(30000);
  assert.ok(bomb.length < 1 << 20, `${bomb.length} bytes`);
  const b = await view(await sent('send_file', file('bomb.png', bomb)));
  assert.equal(b.isError, true);
  assert.match(textOf(b), /^The image declares 30000 x 30000 pixels \(900\.0 megapixels\), more than the 120\.0 megapixels shown here; it was not decoded\. The file is at \/.+bomb\.png\.$/);

  const photo = file('whole.jpg');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=s=800x600', '-frames:v', '1', photo);
  const bytes = fs.readFileSync(photo);
  const t = await view(await sent('send_file', file('cut.jpg', bytes.subarray(0, bytes.length >> 1))));
  assert.equal(t.isError, true);
  assert.match(textOf(t), /^The JPEG file is corrupt or truncated \(.+\)\. The file is at /);

  const d = await view(await sent('send_file', file('notes.pdf', '%PDF-1.4\n% a tiny document\n')));
  assert.notEqual(d.isError, true);
  assert.deepEqual(d.content.map((c) => c.type), ['text']);
  assert.match(textOf(d), /^Type: document\nSize: 27 bytes\nFile name: notes\.pdf\nShown: nothing/);

  const missing = await view('no-such-message');
  assert.equal(missing.isError, true);
  assert.equal(textOf(missing), 'Failed to download media');
});
