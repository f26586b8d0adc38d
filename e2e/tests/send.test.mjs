// The four bridge tools through the official MCP client, against a loopback stand-in for
// the bridge that records every request and answers as each case needs.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { cleanupAll, connect, fakeBridge, jsonOf, tempDir } from './harness.mjs';

after(cleanupAll);

async function rig(options) {
  const storeDir = tempDir('tandrel-store-');
  const bridge = await fakeBridge(storeDir, options);
  const { client } = await connect({ storeDir, env: options?.env });
  const call = async (name, args) => jsonOf(await client.callTool({ name, arguments: args }));
  return { storeDir, bridge, call };
}

test('send_message posts the text with the published token and answers the dictionary', async () => {
  const { bridge, call } = await rig({ token: 'tok-123' });
  assert.deepEqual(await call('send_message', { recipient: '123456789', message: 'hello' }), {
    success: true,
    message: 'sent',
  });
  assert.deepEqual(bridge.seen, [
    {
      method: 'POST',
      path: '/api/send',
      contentType: 'application/json',
      authorization: 'Bearer tok-123',
      body: { recipient: '123456789', message: 'hello' },
    },
  ]);
  assert.deepEqual(await call('send_message', { recipient: '', message: 'hello' }), {
    success: false,
    message: 'Recipient must be provided',
  });
  assert.equal(bridge.seen.length, 1, 'an empty recipient makes no request');
});

test('bridge answers become the status texts', async () => {
  const { bridge, call } = await rig();
  const cases = [
    [{ status: 500, body: 'busy', type: 'text/plain' }, { success: false, message: 'Error: HTTP 500 - busy' }],
    [{ status: 200, body: 'not json', type: 'text/plain' }, { success: false, message: 'Error parsing response: not json' }],
    [{ status: 200, body: '{}' }, { success: false, message: 'Unknown response' }],
  ];
  for (const [answer, expected] of cases) {
    bridge.answer(answer);
    assert.deepEqual(await call('send_message', { recipient: '123@g.us', message: 'x' }), expected, answer.body);
  }
  assert.equal(bridge.seen[0].authorization, undefined, 'no token published, none sent');
});

test('send_file sends the path; a directory or a missing file makes no request', async () => {
  const { storeDir, bridge, call } = await rig();
  const file = path.join(storeDir, 'photo.jpg');
  fs.writeFileSync(file, 'jpeg');
  assert.deepEqual(await call('send_file', { recipient: '123', media_path: file }), { success: true, message: 'sent' });
  assert.deepEqual(bridge.seen.at(-1).body, { recipient: '123', media_path: file });
  for (const bad of [storeDir, path.join(storeDir, 'missing.jpg')]) {
    assert.deepEqual(await call('send_file', { recipient: '123', media_path: bad }), {
      success: false,
      message: `Media file not found: ${bad}`,
    });
  }
  assert.equal(bridge.seen.length, 1);
});

test('send_audio_message converts an MP3 into an Ogg/Opus file and sends that', async () => {
  const { storeDir, bridge, call } = await rig();
  const mp3 = path.join(storeDir, 'memo.mp3');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', '-y', mp3]);
  assert.deepEqual(await call('send_audio_message', { recipient: '123', media_path: mp3 }), {
    success: true,
    message: 'sent',
  });
  const sent = bridge.seen.at(-1).body.media_path;
  assert.match(sent, /\.ogg$/);
  assert.notEqual(sent, mp3);
  const codec = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name', '-of', 'csv=p=0', sent]);
  assert.equal(codec.toString().trim(), 'opus');
  fs.rmSync(sent);
});

test('send_audio_message without ffmpeg answers the conversion message and sends nothing', async () => {
  const noPrograms = tempDir('tandrel-nopath-');
  const { storeDir, bridge, call } = await rig({ env: { PATH: noPrograms } });
  const mp3 = path.join(storeDir, 'memo.mp3');
  fs.writeFileSync(mp3, 'not really audio');
  const r = await call('send_audio_message', { recipient: '123', media_path: mp3 });
  assert.equal(r.success, false);
  assert.match(r.message, /^Error converting file to opus ogg\. You likely need to install ffmpeg: .+/);
  assert.equal(bridge.seen.length, 0);
});

test('download_media gives the file path on success and a failure dictionary otherwise', async () => {
  const { bridge, call } = await rig();
  bridge.answer({ status: 200, body: '{"success": true, "message": "ok", "path": "/media/a.jpg"}' });
  assert.deepEqual(await call('download_media', { message_id: 'M1', chat_jid: '123@g.us' }), {
    success: true,
    message: 'Media downloaded successfully',
    file_path: '/media/a.jpg',
  });
  assert.deepEqual(bridge.seen.at(-1).body, { message_id: 'M1', chat_jid: '123@g.us' });
  for (const body of ['{"success": false, "message": "expired"}', '{"success": true}']) {
    bridge.answer({ status: 200, body });
    assert.deepEqual(await call('download_media', { message_id: 'M1', chat_jid: '123@g.us' }), {
      success: false,
      message: 'Failed to download media',
    });
  }
});
