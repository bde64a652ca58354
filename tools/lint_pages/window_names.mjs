// The ESLint rule that makes the names page scripts share on window a
// declared contract. Each script's entry in eslint.config.mjs lists what it
// puts on window (`provides`) and what it takes from other scripts there
// (`uses`); the rule reports
//   - a `window.x = …`, `Object.assign(window, { x })` or
//     `Object.defineProperty(window, 'x', …)` whose x is not provided,
//   - a read of `window.x` that is neither provided, used nor the browser's own,
//   - a provided name the script never puts on window.
// `window[expr]` with a computed name is left to the page test of the names
// the frame calls by string.

const assignedTo = (node) => {
  const parent = node.parent;
  if (parent.type === 'AssignmentExpression' && parent.left === node) return true;
  return parent.type === 'UpdateExpression';
};

function windowMemberName(node) {
  if (node.object.type !== 'Identifier' || node.object.name !== 'window') return null;
  if (!node.computed && node.property.type === 'Identifier') return node.property.name;
  if (node.computed && node.property.type === 'Literal' && typeof node.property.value === 'string') return node.property.value;
  return null;
}

const rule = {
  meta: {
    type: 'problem',
    docs: { description: 'names on window are the ones the script declares' },
    schema: [{
      type: 'object',
      properties: {
        provides: { type: 'array', items: { type: 'string' } },
        uses: { type: 'array', items: { type: 'string' } },
        browser: { type: 'array', items: { type: 'string' } },
      },
      additionalProperties: false,
    }],
    messages: {
      undeclaredWrite: "puts '{{name}}' on window, which its entry in eslint.config.mjs does not provide",
      undeclaredRead: "reads window.{{name}}, which its entry in eslint.config.mjs neither provides nor uses",
      neverProvided: "its entry in eslint.config.mjs provides '{{name}}', which it never puts on window",
    },
  },
  create(context) {
    const { provides = [], uses = [], browser = [] } = context.options[0] || {};
    const provided = new Set(provides);
    const readable = new Set([...provides, ...uses, ...browser]);
    const written = new Set();
    const write = (name, node) => {
      written.add(name);
      if (!provided.has(name)) context.report({ node, messageId: 'undeclaredWrite', data: { name } });
    };
    return {
      MemberExpression(node) {
        const name = windowMemberName(node);
        if (name === null) return;
        if (assignedTo(node)) write(name, node);
        else if (!readable.has(name)) context.report({ node, messageId: 'undeclaredRead', data: { name } });
      },
      CallExpression(node) {
        const callee = node.callee;
        const method = callee.type === 'MemberExpression' && !callee.computed && callee.object.type === 'Identifier' &&
          callee.object.name === 'Object' ? callee.property.name : null;
        const [target, ...sources] = node.arguments;
        if (!target || target.type !== 'Identifier' || target.name !== 'window') return;
        if (method === 'defineProperty') {
          const key = sources[0];
          if (key && key.type === 'Literal' && typeof key.value === 'string') write(key.value, key);
          return;
        }
        if (method !== 'assign') return;
        for (const source of sources) {
          if (source.type !== 'ObjectExpression') continue;
          for (const prop of source.properties) {
            if (prop.type !== 'Property' || prop.computed) continue;
            const key = prop.key.type === 'Identifier' ? prop.key.name : String(prop.key.value);
            write(key, prop);
          }
        }
      },
      'Program:exit'(node) {
        for (const name of provided) {
          if (!written.has(name)) context.report({ node, messageId: 'neverProvided', data: { name } });
        }
      },
    };
  },
};

export default { meta: { name: 'pelnara-pages' }, rules: { 'window-names': rule } };
