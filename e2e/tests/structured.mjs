// What a strict host does with a tool's declared output schema: compile it with Ajv in strict
// mode, check every structured result against it, and hold the text content to the same
// data. A result of such a tool that is not an error but carries no structured part is what
// strict hosts turn into an error, so it fails here too. Every tool call through the official
// clients goes through `checkResult` (see `checked` in the harness).
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import Ajv from 'ajv';
import Ajv2020 from 'ajv/dist/2020.js';

// The tools whose results are records, lists of records or dictionaries, and the ones whose
// results are text, an image, content blocks or nothing.
export const JSON_TOOLS = [
  'search_contacts',
  'list_chats',
  'get_chat',
  'get_direct_chat_by_contact',
  'get_contact_chats',
  'get_message_context',
  'send_message',
  'send_file',
  'send_audio_message',
  'download_media',
  'whatsapp_status',
  'restart_bridge',
];
export const PLAIN_TOOLS = ['list_messages', 'get_last_interaction', 'unpair_whatsapp', 'pair_whatsapp', 'view_media'];

// Schemas without $schema are read in the MCP default dialect, JSON Schema 2020-12.
const ajv2020 = new Ajv2020({ strict: true, allErrors: true });
const ajv07 = new Ajv({ strict: true, allErrors: true });
const compiled = new Map();

// Results held to a schema: all of them, and those that were not tool errors.
export const counts = { validated: 0, schemaTools: 0 };

// The schema as the strictest host may read it: every object that declares its members
// admits no other, whether or not the schema says so (the server's schemas leave
// additionalProperties unsaid, and its records have exactly their members).
function closed(schema) {
  if (Array.isArray(schema)) return schema.map(closed);
  if (!schema || typeof schema !== 'object') return schema;
  const out = Object.fromEntries(Object.entries(schema).map(([k, v]) => [k, k === 'enum' ? v : closed(v)]));
  if (out.properties && typeof out.properties === 'object' && !('additionalProperties' in out)) {
    out.properties = Object.fromEntries(Object.entries(schema.properties).map(([k, v]) => [k, closed(v)]));
    out.additionalProperties = false;
  }
  return out;
}

function validatorFor(tool) {
  const key = JSON.stringify(tool.outputSchema);
  let v = compiled.get(key);
  if (!v) {
    const dialect = tool.outputSchema.$schema ?? '';
    const ajv = /draft-0[4-7]/.test(dialect) ? ajv07 : ajv2020;
    try {
      v = ajv.compile(closed(tool.outputSchema));
    } catch (e) {
      assert.fail(`${tool.name}: its outputSchema does not compile under strict Ajv: ${e.message}`);
    }
    compiled.set(key, v);
  }
  return v;
}

// Checks a tools/list answer: the schemas compile, follow the rules every host can take
// (an object root that declares its members and admits nothing undeclared), and either no tool declares one or every
// JSON tool does and no other. Returns the tools by name.
export function checkToolList(tools) {
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  const declaring = tools.filter((t) => t.outputSchema).map((t) => t.name);
  if (declaring.length > 0) {
    const present = (names) => names.filter((n) => n in byName);
    assert.deepEqual(declaring, present(JSON_TOOLS), 'every JSON tool listed declares an outputSchema, and only those');
    for (const name of declaring) {
      const s = byName[name].outputSchema;
      assert.equal(s.type, 'object', `${name}: the outputSchema's root is an object`);
      assert.ok(s.properties && typeof s.properties === 'object', `${name}: the outputSchema's root declares its members`);
      assert.notEqual(s.additionalProperties, true, `${name}: the outputSchema admits no undeclared member`);
      assert.ok(!JSON.stringify(s).includes('"format"'), `${name}: the outputSchema uses no format`);
      validatorFor(byName[name]);
    }
  }
  return byName;
}

// Holds one tools/call result to the tool's declared schema. `tool` is its tools/list entry.
export function checkResult(tool, result, label = tool?.name) {
  if (!tool?.outputSchema) return;
  counts.schemaTools++;
  if (result.isError) {
    assert.equal(result.structuredContent, undefined, `${label}: a tool error carries no structured part`);
    return;
  }
  assert.ok('structuredContent' in result && result.structuredContent !== undefined, `${label}: a result without structuredContent`);
  const validate = validatorFor(tool);
  if (!validate(result.structuredContent)) {
    assert.fail(`${label}: structuredContent does not match the outputSchema: ${JSON.stringify(validate.errors)}`);
  }
  // A result of nothing stays the empty result it always was, beside its null member.
  const texts = result.content.filter((c) => c.type === 'text');
  const text = texts.map((c) => c.text).join('');
  let parsed = null;
  if (texts.length > 0 || result.content.length > 0) {
    try {
      parsed = JSON.parse(text);
    } catch {
      assert.fail(`${label}: the text content is not JSON: ${text.slice(0, 200)}`);
    }
  }
  // A root of one member wraps what the text shows bare: a list, a record that may be
  // absent, or the null of a result of nothing. Dictionaries are their own root.
  const members = Object.keys(tool.outputSchema.properties ?? {});
  const expected = members.length === 1 ? result.structuredContent[members[0]] : result.structuredContent;
  assert.ok(
    isDeepStrictEqual(parsed, expected),
    `${label}: the text content and structuredContent differ:\ntext: ${text.slice(0, 500)}\nstructured: ${JSON.stringify(result.structuredContent).slice(0, 500)}`,
  );
  counts.validated++;
}

// Wraps a client of either official SDK so that every tools/call result is checked against the
// tool list that the same client got (listed on first need, as a host does before calling).
export function checked(client) {
  let tools;
  const listTools = client.listTools.bind(client);
  client.listTools = async (...args) => {
    const r = await listTools(...args);
    if (!args[0]?.cursor) tools = checkToolList(r.tools);
    return r;
  };
  const callTool = client.callTool.bind(client);
  client.callTool = async (params, ...rest) => {
    if (!tools) await client.listTools();
    const result = await callTool(params, ...rest);
    checkResult(tools[params.name], result);
    return result;
  };
  return client;
}
