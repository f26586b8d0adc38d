// The v2 MCP client declares Node.js 20, and Debian 12 ships Node.js 18. Of what 20 added,
// the client calls only Array.prototype.toReversed (when it answers an input-required
// result); supply it where it is missing, so the suite runs on either.
if (!Array.prototype.toReversed) {
  Object.defineProperty(Array.prototype, 'toReversed', {
    value() {
      return Array.from(this).reverse();
    },
    writable: true,
    configurable: true,
  });
}
