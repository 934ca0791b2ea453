/** A region whose height animates between zero and its content's height. */
export function Collapsible({ id, open, children }) {
  return (
    <div
      id={id}
      className={`grid transition-[grid-template-rows] duration-200 ease-out ${open ? 'grid-rows-[1fr]' : 'grid-rows-[0fr]'}`}
    >
      <div className="overflow-hidden" aria-hidden={open ? undefined : true} inert={open ? undefined : true}>
        {children}
      </div>
    </div>
  );
}
