// A text area as tall as its text: it grows and shrinks with what is typed
// or loaded (`use:autogrow={value}`) and with its width.
export function autogrow(node: HTMLTextAreaElement, _value?: string) {
  const fit = () => {
    node.style.height = 'auto';
    node.style.height = `${node.scrollHeight + node.offsetHeight - node.clientHeight}px`;
  };
  const resized = new ResizeObserver(fit);
  resized.observe(node);
  node.addEventListener('input', fit);
  fit();
  return {
    update: fit,
    destroy() {
      resized.disconnect();
      node.removeEventListener('input', fit);
    },
  };
}
