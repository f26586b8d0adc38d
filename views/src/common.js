// What both views share: connecting to the host, following its theme and fonts, and reading
// a tool's answer.
import './zod-jitless.js';
import {
  App,
  PostMessageTransport,
  applyDocumentTheme,
  applyHostFonts,
  applyHostStyleVariables,
} from '@modelcontextprotocol/ext-apps';

function applyContext(context) {
  if (!context) return;
  if (context.theme) applyDocumentTheme(context.theme);
  if (context.styles?.variables) applyHostStyleVariables(context.styles.variables);
  if (context.styles?.css?.fonts) applyHostFonts(context.styles.css.fonts);
}

// An App for this view with its handlers set before the handshake, so that no notification
// the host sends right after it is missed. Resolves once connected.
export async function connectView(name, handlers) {
  const app = new App({ name, version: '1.0.0' }, {}, { autoResize: true });
  const { onhostcontextchanged, ...rest } = handlers;
  for (const [key, handler] of Object.entries(rest)) app[key] = handler;
  app.onhostcontextchanged = (changed) => {
    applyContext(changed);
    onhostcontextchanged?.(changed);
  };
  await app.connect(new PostMessageTransport(window.parent, window.parent));
  applyContext(app.getHostContext());
  return app;
}

// The JSON object a tool answered with: its structured content, or its text parsed. Null for
// anything else.
export function answerOf(result) {
  if (!result || typeof result !== 'object') return null;
  const structured = result.structuredContent;
  if (structured && typeof structured === 'object' && !Array.isArray(structured)) return structured;
  const text = (result.content ?? [])
    .filter((c) => c?.type === 'text')
    .map((c) => c.text)
    .join('');
  try {
    const parsed = JSON.parse(text);
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

export function textOf(result) {
  return (result?.content ?? [])
    .filter((c) => c?.type === 'text' && typeof c.text === 'string')
    .map((c) => c.text)
    .join('');
}

export const $ = (id) => document.getElementById(id);
