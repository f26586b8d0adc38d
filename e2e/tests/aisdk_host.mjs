// A host built on the AI SDK's MCP client, run on the pinned Node.js 22 that the SDK needs:
// it lists the tools, turns them into AI SDK tools as an agent would, and runs the calls it
// is given through them, printing what it got as one JSON document on standard output.
// Argument: a JSON plan { command, env, discovery, calls: [[tool, arguments], ...] }.
import { createMCPClient } from '@ai-sdk/mcp';
import { StartedStdioTransport } from './aisdk_transport.mjs';
import { jsonSchema } from '@ai-sdk/provider-utils';

const plan = JSON.parse(process.argv[2]);
const client = await createMCPClient({
  transport: new StartedStdioTransport({ command: plan.command, env: plan.env, stderr: 'ignore' }),
  clientName: 'tandrel-e2e-ai-sdk',
  protocolVersionDiscovery: plan.discovery,
});
try {
  const listed = (await client.listTools()).tools;
  const byName = Object.fromEntries(listed.map((t) => [t.name, t]));
  // What an agent hands the model: tools typed from the server's own schemas where it
  // declares an output schema (the SDK then returns the structured part alone), and the
  // generic tools otherwise.
  const generic = await client.tools();
  const typedSchemas = Object.fromEntries(
    listed
      .filter((t) => t.outputSchema)
      .map((t) => [t.name, { inputSchema: jsonSchema(t.inputSchema), outputSchema: jsonSchema(t.outputSchema) }]),
  );
  const typed = Object.keys(typedSchemas).length ? await client.tools({ schemas: typedSchemas }) : {};
  const calls = [];
  for (const [name, args] of plan.calls) {
    const options = { toolCallId: `call-${calls.length}`, messages: [] };
    const result = await generic[name].execute(args, options);
    const modelOutput = await generic[name].toModelOutput({ toolCallId: options.toolCallId, input: args, output: result });
    const entry = { name, args, result, modelOutput };
    if (typed[name]) {
      try {
        entry.typed = { value: await typed[name].execute(args, options) };
      } catch (e) {
        entry.typed = { error: String(e?.message ?? e) };
      }
    }
    calls.push(entry);
  }
  process.stdout.write(
    JSON.stringify({
      protocolVersion: client.initializeResult?.protocolVersion,
      serverInfo: client.serverInfo,
      tools: listed,
      agentTools: Object.keys(generic),
      typedTools: Object.keys(typed),
      calls,
    }),
  );
} finally {
  await client.close();
}
