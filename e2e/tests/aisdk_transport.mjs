// The AI SDK's stdio transport, with the server already reading when the client first speaks.
// The client gives server/discover one second and then opens with initialize instead, and a
// loaded machine can spend that second on starting the server's process alone: a ping,
// which the server answers before any session, waits for the process first.
import { StdioMCPTransport } from '@ai-sdk/mcp/mcp-stdio';

const WARM_UP = 'tandrel-e2e-started';

export class StartedStdioTransport extends StdioMCPTransport {
  async start() {
    await super.start();
    const forClient = this.onmessage;
    try {
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('the server did not answer a ping within 15 s')), 15000);
        this.onmessage = (m) => {
          if (m?.id !== WARM_UP) return forClient?.(m);
          clearTimeout(timer);
          resolve();
        };
        this.send({ jsonrpc: '2.0', id: WARM_UP, method: 'ping' }).catch(reject);
      });
    } finally {
      this.onmessage = forClient;
    }
  }
}
