// A stand-in for the MCP servers users would otherwise run: Node.js on the official SDK,
// sixteen tools with typed parameters, stdio transport. It answers nothing of interest;
// the whole-process benchmarks start it the same way as tandrel-server, to compare start-up
// time and memory on the same machine in the same run.
//
// The SDK comes from the end-to-end tests' locked packages (e2e/node_modules).
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sdk = path.join(here, '..', 'e2e', 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
const load = (file) => import(pathToFileURL(path.join(sdk, file)).href);
const zodPath = path.join(here, '..', 'e2e', 'node_modules', 'zod', 'index.js');

const [{ McpServer }, { StdioServerTransport }, { z }] = await Promise.all([
  load('server/mcp.js'),
  load('server/stdio.js'),
  import(pathToFileURL(zodPath).href),
]);

const server = new McpServer({ name: 'reference', version: '1.0.0' });

// As many tools as tandrel-server lists, with parameter shapes like its own.
for (let i = 1; i <= 16; i++) {
  server.registerTool(
    `tool_${i}`,
    {
      title: `Tool ${i}`,
      description: `Reference tool ${i}: echoes its arguments.`,
      inputSchema: {
        query: z.string().describe('Text to look for'),
        limit: z.number().int().default(20).describe('Most results to return'),
        page: z.number().int().default(0).describe('Page number, counting from 0'),
        include_details: z.boolean().default(true).describe('Whether to add details'),
      },
    },
    async (args) => ({ content: [{ type: 'text', text: JSON.stringify(args) }] }),
  );
}

await server.connect(new StdioServerTransport());
