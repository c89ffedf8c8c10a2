// The page's frame. Until the start-up and its screens are here, the page
// keeps showing the splash of the entry document.
export function App() {
  return (
    <div
      id="splash"
      style={{
        height: '100vh',
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        background: '#09090b',
      }}
    >
      <div
        style={{
          width: 40,
          height: 40,
          border: '3px solid #27272a',
          borderTopColor: '#3b82f6',
          borderRadius: '50%',
          animation: 'spin 0.8s linear infinite',
        }}
      />
      <p style={{ marginTop: 16, fontFamily: 'system-ui, sans-serif', fontSize: '0.875rem', color: '#71717a' }}>
        Scribolant wordt geladen…
      </p>
    </div>
  );
}
